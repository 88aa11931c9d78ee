#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connector/error.h"

namespace connector {

// Who releases of this program come from: the organisation (O) and common name (CN) of the subject
// of the certificate they are signed with. Before the daemon lets an update run as SYSTEM, the
// staged file must carry a valid Authenticode signature by exactly this publisher.
struct Publisher {
  std::string Organization;
  std::string CommonName;
  bool operator==(const Publisher&) const = default;
};

// The publisher as the build writes it, in the form openssl's -subj takes:
// "/O=<organisation>/CN=<common name>", the two in either order, each once and not empty; a "/" or
// "\" inside a value is written with a backslash before it. Empty text: the build fixes none
// (development builds). Anything else fails.
[[nodiscard]] Result<std::optional<Publisher>> ParsePublisher(std::string_view text);
// "/O=.../CN=...", escaped as ParsePublisher reads it.
std::string FormatPublisher(const Publisher& publisher);

// The publisher fixed by this build (ELVO_PUBLISHER), unparsed; empty when none.
std::string BuildPublisher();

// What the system's signature check says about a file.
enum class SignatureState {
  NotCheckable,  // the platform has no Authenticode (only Windows has)
  Unsigned,      // no signature, or not a file format that can carry one
  Invalid,       // a signature that does not hold: bytes changed, an untrusted or revoked chain...
  Valid,         // a signature that holds, by Signer
};

struct FileSignature {
  SignatureState State = SignatureState::Unsigned;
  std::string Detail;  // why it is Invalid or NotCheckable, as the system says it
  Publisher Signer;    // only for Valid
};

// The verdict on a staged release.
struct PublisherVerdict {
  enum Kind { Accepted, NotChecked, Refused } Verdict = Refused;
  std::string Reason;  // for NotChecked and Refused
};

// The whole decision, kept apart from the system calls: no publisher fixed, or no way to check,
// lets the release through unchecked; otherwise only a valid signature whose signer has exactly
// the fixed organisation and common name is accepted.
PublisherVerdict JudgePublisher(const std::optional<Publisher>& wanted, const FileSignature& found);

// How the system's trust check (WinVerifyTrust) answered, sorted for the decision above.
enum class TrustAnswer {
  Trusted,
  NoSignature,
  RevocationUnknown,  // everything else held, but the revocation state could not be read offline
  Failed,
};
TrustAnswer ClassifyTrustResult(uint32_t code);

// The Authenticode signature of the file at path, read by the system (WinVerifyTrust on Windows,
// whose revocation check uses only what the machine has cached and never waits on the network).
// On other platforms: NotCheckable.
FileSignature ReadFileSignature(const std::string& path);

}  // namespace connector
