#include "internal/connector/publisher.h"

#include <gtest/gtest.h>

namespace connector {
namespace {

TEST(PublisherTest, ParsesTheBuildsPublisher) {
  const struct {
    const char* name;
    std::string text;
    std::optional<Publisher> want;  // nullopt with ok: no publisher fixed
    bool ok;
  } cases[] = {
      // What a build writes
      {"empty: none fixed", "", std::nullopt, true},
      {"O then CN", "/O=ElvoDental Inc./CN=ElvoDental Inc.", Publisher{"ElvoDental Inc.", "ElvoDental Inc."}, true},
      {"CN then O", "/CN=ElvoDental Connect/O=ElvoDental, Inc.", Publisher{"ElvoDental, Inc.", "ElvoDental Connect"}, true},
      {"escaped slash and backslash", "/O=A\\/B \\\\ C/CN=x", Publisher{"A/B \\ C", "x"}, true},
      {"spaces kept as they are", "/O= Spaced /CN=x ", Publisher{" Spaced ", "x "}, true},
      {"= inside a value", "/O=a=b/CN=c", Publisher{"a=b", "c"}, true},
      // Malformed: refused rather than read as some other publisher
      {"no leading slash", "O=a/CN=b", std::nullopt, false},
      {"only O", "/O=a", std::nullopt, false},
      {"only CN", "/CN=b", std::nullopt, false},
      {"O twice", "/O=a/O=b/CN=c", std::nullopt, false},
      {"an attribute not compared", "/C=US/O=a/CN=b", std::nullopt, false},
      {"empty O", "/O=/CN=b", std::nullopt, false},
      {"part without =", "/O=a/CN", std::nullopt, false},
      {"lone trailing backslash", "/O=a/CN=b\\", std::nullopt, false},
      {"lower-case keys", "/o=a/cn=b", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePublisher(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!c.ok) {
      EXPECT_NE(got.error().message().find("is not \"/O=<organisation>/CN=<common name>\""), std::string::npos)
          << got.error().message();
      continue;
    }
    EXPECT_EQ(*got, c.want);
    if (*got) {
      // Written back, it reads as the same publisher.
      auto again = ParsePublisher(FormatPublisher(**got));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, c.want);
    }
  }
}

TEST(PublisherTest, OnlyAValidSignatureByExactlyThePublisherIsAccepted) {
  const Publisher ours{"ElvoDental Inc.", "ElvoDental Inc."};
  const struct {
    const char* name;
    std::optional<Publisher> wanted;
    FileSignature found;
    PublisherVerdict::Kind verdict;
    std::string reason;
  } cases[] = {
      // No publisher fixed, or no way to read a signature: the update goes on, said so
      {"no publisher fixed, unsigned file", std::nullopt, {SignatureState::Unsigned, "", {}},
       PublisherVerdict::NotChecked, "this build fixes no publisher"},
      {"no publisher fixed, signed by another", std::nullopt, {SignatureState::Valid, "", {"Other", "Other"}},
       PublisherVerdict::NotChecked, "this build fixes no publisher"},
      {"not checkable here", ours, {SignatureState::NotCheckable, "checked on Windows only", {}},
       PublisherVerdict::NotChecked, "checked on Windows only"},
      // Ours
      {"valid, same O and CN", ours, {SignatureState::Valid, "", ours}, PublisherVerdict::Accepted, ""},
      // Refused
      {"unsigned", ours, {SignatureState::Unsigned, "No signature was present in the subject. (0x800b0100)", {}},
       PublisherVerdict::Refused, "unsigned"},
      {"changed after signing", ours,
       {SignatureState::Invalid, "The digital signature of the object did not verify. (0x80096010)", {}},
       PublisherVerdict::Refused, "signature invalid: The digital signature of the object did not verify. (0x80096010)"},
      {"invalid without a text", ours, {SignatureState::Invalid, "", {}}, PublisherVerdict::Refused,
       "signature invalid"},
      // An invalid signature never counts as ours, whatever signer it names.
      {"invalid naming our publisher", ours, {SignatureState::Invalid, "0x800b0109", ours}, PublisherVerdict::Refused,
       "signature invalid: 0x800b0109"},
      {"another organisation", ours, {SignatureState::Valid, "", {"Mallory Ltd", "ElvoDental Inc."}},
       PublisherVerdict::Refused, "signed by another publisher (/O=Mallory Ltd/CN=ElvoDental Inc.)"},
      {"another common name", ours, {SignatureState::Valid, "", {"ElvoDental Inc.", "Mallory"}},
       PublisherVerdict::Refused, "signed by another publisher (/O=ElvoDental Inc./CN=Mallory)"},
      {"look-alike: no final period", ours, {SignatureState::Valid, "", {"ElvoDental Inc", "ElvoDental Inc"}},
       PublisherVerdict::Refused, "signed by another publisher (/O=ElvoDental Inc/CN=ElvoDental Inc)"},
      {"look-alike: other letter case", ours, {SignatureState::Valid, "", {"elvodental inc.", "ElvoDental Inc."}},
       PublisherVerdict::Refused, "signed by another publisher (/O=elvodental inc./CN=ElvoDental Inc.)"},
      {"O and CN swapped", Publisher{"ElvoDental Inc.", "ElvoDental Connect"},
       {SignatureState::Valid, "", {"ElvoDental Connect", "ElvoDental Inc."}}, PublisherVerdict::Refused,
       "signed by another publisher (/O=ElvoDental Connect/CN=ElvoDental Inc.)"},
      {"signer without an organisation", ours, {SignatureState::Valid, "", {"", "ElvoDental Inc."}},
       PublisherVerdict::Refused, "signed by another publisher (/O=/CN=ElvoDental Inc.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PublisherVerdict got = JudgePublisher(c.wanted, c.found);
    EXPECT_EQ(got.Verdict, c.verdict);
    EXPECT_EQ(got.Reason, c.reason);
  }
}

TEST(PublisherTest, TrustResultsAreSortedForTheDecision) {
  const struct {
    uint32_t code;
    TrustAnswer want;
  } cases[] = {
      {0x00000000, TrustAnswer::Trusted},
      // Nothing to check: unsigned
      {0x800B0100, TrustAnswer::NoSignature},  // TRUST_E_NOSIGNATURE
      {0x800B0003, TrustAnswer::NoSignature},  // TRUST_E_SUBJECT_FORM_UNKNOWN: not a signable file
      // Revocation state not in the machine's cache: asked again without it
      {0x800B010E, TrustAnswer::RevocationUnknown},  // CERT_E_REVOCATION_FAILURE
      {0x80092012, TrustAnswer::RevocationUnknown},  // CRYPT_E_NO_REVOCATION_CHECK
      {0x80092013, TrustAnswer::RevocationUnknown},  // CRYPT_E_REVOCATION_OFFLINE
      // Everything else fails the signature
      {0x80096010, TrustAnswer::Failed},  // TRUST_E_BAD_DIGEST: bytes changed after signing
      {0x800B0109, TrustAnswer::Failed},  // CERT_E_UNTRUSTEDROOT
      {0x800B010C, TrustAnswer::Failed},  // CERT_E_REVOKED
      {0x80092010, TrustAnswer::Failed},  // CRYPT_E_REVOKED
      {0x800B0101, TrustAnswer::Failed},  // CERT_E_EXPIRED
      {0x800B0111, TrustAnswer::Failed},  // TRUST_E_EXPLICIT_DISTRUST
      {0x800B0004, TrustAnswer::Failed},  // TRUST_E_SUBJECT_NOT_TRUSTED
      {0x80092003, TrustAnswer::Failed},  // CRYPT_E_FILE_ERROR
      {0x00000001, TrustAnswer::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ClassifyTrustResult(c.code), c.want);
  }
}

}  // namespace
}  // namespace connector
