#include "internal/connector/sha256.h"

#include <gtest/gtest.h>

namespace connector {
namespace {

TEST(Sha256Test, KnownDigests) {
  const struct {
    std::string input;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    auto got = Sha256Hex(c.input);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Sha256Test, ChunksGiveTheSameDigestAsTheWhole) {
  const std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
  Sha256 h;
  for (size_t i = 0; i < data.size(); i += 7) ASSERT_TRUE(h.Update(std::string_view(data).substr(i, 7)));
  auto got = h.HexDigest();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *Sha256Hex(data));
  // The hash is spent once read.
  EXPECT_FALSE(h.Update("more"));
  EXPECT_FALSE(h.HexDigest());
}

}  // namespace
}  // namespace connector
