// Which signatures count as Microsoft's for the Microsoft Edge installer the setup window offers to
// install: the signer's name alone is not enough, nor the root's.

#include "internal/connector/edge_install.h"

#include <gtest/gtest.h>

namespace connector {
namespace {

TEST(EdgeInstaller, OnlyMicrosoftsSignerUnderMicrosoftsRootCounts) {
  const struct {
    const char* name;
    const char* signer;
    const char* root;
    bool accepted;
  } cases[] = {
      {"Microsoft's code signing under its 2010 root", "Microsoft Corporation",
       "Microsoft Root Certificate Authority 2010", true},
      {"Microsoft's code signing under its 2011 root", "Microsoft Corporation",
       "Microsoft Root Certificate Authority 2011", true},
      {"a signer that calls itself Microsoft under another root", "Microsoft Corporation", "Some Public CA", false},
      {"another signer under Microsoft's root", "Contoso Ltd", "Microsoft Root Certificate Authority 2011", false},
      {"a name that only starts like Microsoft's", "Microsoft Corporation Ltd",
       "Microsoft Root Certificate Authority 2011", false},
      {"letter case differs", "microsoft corporation", "Microsoft Root Certificate Authority 2011", false},
      {"no names read", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMicrosoftSignature(c.signer, c.root), c.accepted);
  }
}

}  // namespace
}  // namespace connector
