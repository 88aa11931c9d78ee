// The one comparison of presented secrets (the management API's bearer token, the setup window's
// session cookie and launch ticket).

#include <string>

#include <gtest/gtest.h>

#include "internal/connector/secret_compare.h"

namespace {

TEST(SecretsEqual, MatchesOnlyTheWholeSecret) {
  const std::string secret = "3f9c0a7e5b1d2c4f";
  const struct {
    const char* name;
    std::string expected;
    std::string presented;
    bool equal;
  } cases[] = {
      {"the same", secret, secret, true},
      {"one byte differs at the end", secret, "3f9c0a7e5b1d2c4e", false},
      {"one byte differs at the start", secret, "4f9c0a7e5b1d2c4f", false},
      {"a prefix", secret, secret.substr(0, 15), false},
      {"longer", secret, secret + "0", false},
      {"letter case counts", "abcDEF", "abcdef", false},
      {"nothing presented", secret, "", false},
      // An unset secret never lets anybody in, not even with an empty guess.
      {"nothing expected", "", "", false},
      {"nothing expected, something presented", "", "x", false},
      {"bytes above 127", "\xc3\xbc\xff", "\xc3\xbc\xff", true},
      {"bytes above 127 differ", "\xc3\xbc\xff", "\xc3\xbc\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connector::SecretsEqual(c.expected, c.presented), c.equal);
  }
}

}  // namespace
