#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/clock_skew.h"
#include "internal/connector/timeutil.h"

namespace connector {

// One certificate of the chain a server presented, as the TLS library described it.
struct PresentedCertificate {
  std::string subject;
  std::string issuer;
  std::optional<TimePoint> notBefore;
  std::optional<TimePoint> notAfter;
};

// Reads the "Name:value" lines libcurl gives for one certificate (CURLINFO_CERTINFO).
PresentedCertificate parseCertInfo(const std::vector<std::string>& lines);

// A certificate date as the TLS libraries print it ("Jan  2 03:04:05 2026 GMT" from OpenSSL,
// "2026-01-02 03:04:05 GMT" from libcurl's own reader under Schannel).
std::optional<TimePoint> parseCertificateDate(std::string_view text);

// A distinguished name in words: its common name in quotes, with the organisation after it when
// that says something more ("\"Example Web Shield Root\" (Example Security)"); the whole name
// when it has neither.
std::string describeDistinguishedName(std::string_view dn);

// Whether a failed TLS call was a certificate that was refused: libcurl's verification error,
// or Schannel's own refusal of the chain or of its dates, which libcurl reports as a failed
// handshake with the Windows error number in its text.
bool isCertificateRefusal(int curlCode, std::string_view libraryText);

// The message for a refused certificate of host, from the chain the server presented (leaf
// first): a certificate outside its dates names the dates and this computer's time, and says
// whether our clock is to blame when a server's Date told us how far off it is; any other refusal
// names the issuer, for the office's IT to recognise an inspecting firewall or antivirus program.
// libraryText (the TLS library's own words) follows in parentheses.
std::string describeRefusedCertificate(std::string_view host, const std::vector<PresentedCertificate>& chain,
                                       TimePoint now, const std::optional<ClockReading>& clock,
                                       std::string_view libraryText);

}  // namespace connector
