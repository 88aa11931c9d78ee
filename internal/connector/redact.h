#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/jsonutil.h"

namespace connector {

// What stands in a text where a secret stood.
inline constexpr const char* kRedacted = "[REDACTED]";

// Takes secrets out of text before it leaves the machine in a report or reaches a log. It removes
// the values it is given and whatever has a secret's shape, whether or not its value is known.
//
// Known values: one of 8 characters or more wherever it stands, in any of the forms it takes when
// written into a URL or a JSON string; a shorter one only where it stands as the value of a setting
// ("name=value", "name: value", a JSON member), since replacing a short value wherever it occurs
// would tell it (a password "10" would show in every version number).
//
// Shapes: credentials in a URL, with or without its scheme; the value of a JSON member or a
// "name=value" / "name: value" setting whose name speaks of a token, password, secret or key,
// quoted or not; the credentials after an Authorization scheme in any letter case; cloudflared's
// "--token" argument, quoted or not; JWT-shaped tokens ("eyJ...", the form of tunnel tokens)
// wherever they start; and setup codes ("ELVO-XXXX-XXXXXXXX").
class Redactor {
 public:
  void AddSecret(std::string_view value);
  std::string Apply(std::string_view text) const;
  // Every string of a JSON value, at any depth.
  void ApplyTo(Json& value) const;

 private:
  std::vector<std::string> secrets_;
};

// How much of a peer's answer an error or log line quotes.
inline constexpr size_t kOutsideExcerptBytes = 512;

// Text that came from outside (the body of a peer's answer) as an error or a log line may quote
// it: secrets of a known shape taken out (a peer may echo what it was sent, the management
// token among it), and cut at maxBytes on a character boundary with "…" marking the cut.
std::string OutsideExcerpt(std::string_view text, size_t maxBytes = kOutsideExcerptBytes);

}  // namespace connector
