#include "internal/connector/publisher.h"

#include <vector>

#include "build_config.h"

namespace connector {
namespace {

// The trust check's answers this program tells apart (winerror.h).
constexpr uint32_t kTrustNoSignature = 0x800B0100;          // TRUST_E_NOSIGNATURE
constexpr uint32_t kTrustSubjectFormUnknown = 0x800B0003;   // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr uint32_t kCertRevocationFailure = 0x800B010E;     // CERT_E_REVOCATION_FAILURE
constexpr uint32_t kCryptNoRevocationCheck = 0x80092012;    // CRYPT_E_NO_REVOCATION_CHECK
constexpr uint32_t kCryptRevocationOffline = 0x80092013;    // CRYPT_E_REVOCATION_OFFLINE

std::string escapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '/' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::optional<Publisher>> ParsePublisher(std::string_view text) {
  if (text.empty()) return std::optional<Publisher>();
  auto malformed = [&](std::string_view why) {
    return Failf("publisher {:?} is not \"/O=<organisation>/CN=<common name>\": {}", text, why);
  };
  if (text.front() != '/') return malformed("it does not start with \"/\"");

  // Split at unescaped slashes, undoing the escapes.
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return malformed("it ends in a lone backslash");
      cur += text[++i];
    } else if (c == '/') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(std::move(cur));

  std::optional<std::string> org, cn;
  for (const std::string& part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) return malformed("a part has no \"=\"");
    const std::string key = part.substr(0, eq);
    std::string value = part.substr(eq + 1);
    if (value.empty()) return malformed(key + " is empty");
    std::optional<std::string>* slot = key == "O" ? &org : key == "CN" ? &cn : nullptr;
    if (slot == nullptr) return malformed("only O and CN are compared, not " + key);
    if (slot->has_value()) return malformed(key + " is given twice");
    *slot = std::move(value);
  }
  if (!org) return malformed("O is missing");
  if (!cn) return malformed("CN is missing");
  return std::optional<Publisher>(Publisher{*org, *cn});
}

std::string FormatPublisher(const Publisher& publisher) {
  return "/O=" + escapeValue(publisher.Organization) + "/CN=" + escapeValue(publisher.CommonName);
}

std::string BuildPublisher() { return build::kPublisher; }

PublisherVerdict JudgePublisher(const std::optional<Publisher>& wanted, const FileSignature& found) {
  if (!wanted) return {PublisherVerdict::NotChecked, "this build fixes no publisher"};
  switch (found.State) {
    case SignatureState::NotCheckable:
      return {PublisherVerdict::NotChecked, found.Detail};
    case SignatureState::Unsigned:
      return {PublisherVerdict::Refused, "unsigned"};
    case SignatureState::Invalid:
      return {PublisherVerdict::Refused,
              found.Detail.empty() ? "signature invalid" : "signature invalid: " + found.Detail};
    case SignatureState::Valid:
      // Exact, byte for byte: a look-alike name ("ElvoDental Inc" for "ElvoDental Inc.") is
      // another publisher.
      if (found.Signer == *wanted) return {PublisherVerdict::Accepted, ""};
      return {PublisherVerdict::Refused, "signed by another publisher (" + FormatPublisher(found.Signer) + ")"};
  }
  return {PublisherVerdict::Refused, "signature invalid"};
}

TrustAnswer ClassifyTrustResult(uint32_t code) {
  switch (code) {
    case 0:
      return TrustAnswer::Trusted;
    case kTrustNoSignature:
    case kTrustSubjectFormUnknown:
      return TrustAnswer::NoSignature;
    case kCertRevocationFailure:
    case kCryptNoRevocationCheck:
    case kCryptRevocationOffline:
      return TrustAnswer::RevocationUnknown;
    default:
      return TrustAnswer::Failed;
  }
}

}  // namespace connector
