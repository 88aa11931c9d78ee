#include "internal/connector/tls_diagnosis.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/connector/strings.h"

namespace connector {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// "YYYY-MM-DD HH:MM:SS" at the start of the text, taken as UTC.
std::optional<TimePoint> parseISODate(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const long long secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
                         h * 3600LL + mi * 60LL + s;
  return TimePoint(std::chrono::seconds(secs));
}

// The attributes of a distinguished name in order. Names come as "C = US, O = Example, CN = Root"
// (OpenSSL) or "C=US, O=Example, CN=Root/emailAddress=x@example" (libcurl's reader under Schannel,
// which puts "/" before longer attribute names). A comma or slash only separates where an
// attribute name and "=" follow it, so values with commas or slashes of their own stay whole.
std::vector<std::pair<std::string, std::string>> dnAttributes(std::string_view dn) {
  // The attribute name at pos (after spaces) when "=" follows it; sets where its value starts.
  auto attributeAt = [&](size_t pos, size_t* valueStart) -> std::string {
    size_t i = pos;
    while (i < dn.size() && dn[i] == ' ') ++i;
    const size_t nameStart = i;
    while (i < dn.size() && (std::isalnum(static_cast<unsigned char>(dn[i])) || dn[i] == '.')) ++i;
    if (i == nameStart) return {};
    const size_t nameEnd = i;
    while (i < dn.size() && dn[i] == ' ') ++i;
    if (i >= dn.size() || dn[i] != '=') return {};
    ++i;
    while (i < dn.size() && dn[i] == ' ') ++i;
    *valueStart = i;
    return std::string(dn.substr(nameStart, nameEnd - nameStart));
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t valueStart = 0;
  std::string name = attributeAt(0, &valueStart);
  if (name.empty()) return out;
  while (true) {
    size_t sep = dn.find_first_of(",/", valueStart);
    size_t nextValue = 0;
    std::string nextName;
    while (sep != std::string_view::npos) {
      nextName = attributeAt(sep + 1, &nextValue);
      if (!nextName.empty()) break;
      sep = dn.find_first_of(",/", sep + 1);
    }
    const size_t end = sep == std::string_view::npos ? dn.size() : sep;
    out.emplace_back(name, TrimSpace(dn.substr(valueStart, end - valueStart)));
    if (sep == std::string_view::npos) break;
    name = nextName;
    valueStart = nextValue;
  }
  return out;
}

std::string clockHint(const std::optional<ClockReading>& clock) {
  if (!clock) return "check this computer's date and time";
  if (ClockSkewExceedsLimit(clock->offset)) {
    return fmt::format("this computer's clock may be wrong: {}", DescribeClockSkew(clock->offset, clock->server));
  }
  return fmt::format("this computer's clock agrees with {}, so the certificate itself is out of date",
                     clock->server);
}

}  // namespace

std::optional<TimePoint> parseCertificateDate(std::string_view text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (auto iso = parseISODate(t)) return iso;
  const time_t v = curl_getdate(t.c_str(), nullptr);
  if (v == static_cast<time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(v);
}

PresentedCertificate parseCertInfo(const std::vector<std::string>& lines) {
  PresentedCertificate c;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    const std::string value = TrimSpace(std::string_view(line).substr(colon + 1));
    if (EqualFoldASCII(name, "Subject")) {
      c.subject = value;
    } else if (EqualFoldASCII(name, "Issuer")) {
      c.issuer = value;
    } else if (EqualFoldASCII(name, "Start date")) {
      c.notBefore = parseCertificateDate(value);
    } else if (EqualFoldASCII(name, "Expire date")) {
      c.notAfter = parseCertificateDate(value);
    }
  }
  return c;
}

std::string describeDistinguishedName(std::string_view dn) {
  std::string cn, org;
  for (const auto& [name, value] : dnAttributes(dn)) {
    if (cn.empty() && EqualFoldASCII(name, "CN")) cn = value;
    if (org.empty() && EqualFoldASCII(name, "O")) org = value;
  }
  if (!cn.empty()) {
    std::string out = "\"" + cn + "\"";
    if (!org.empty() && org != cn) out += " (" + org + ")";
    return out;
  }
  if (!org.empty()) return "\"" + org + "\"";
  const std::string whole = TrimSpace(dn);
  return whole.empty() ? "an unnamed authority" : "\"" + whole + "\"";
}

bool isCertificateRefusal(int curlCode, std::string_view libraryText) {
  if (curlCode == CURLE_PEER_FAILED_VERIFICATION) return true;
  if (curlCode != CURLE_SSL_CONNECT_ERROR) return false;
  // Schannel's refusals of a chain or of its dates, as libcurl prints them after the name.
  static constexpr std::string_view codes[] = {
      "0x80090325",  // SEC_E_UNTRUSTED_ROOT
      "0x800b0109",  // CERT_E_UNTRUSTEDROOT
      "0x800b010a",  // CERT_E_CHAINING
      "0x80090328",  // SEC_E_CERT_EXPIRED
      "0x800b0101",  // CERT_E_EXPIRED
      "0x800b0111",  // CERT_E_UNTRUSTEDTESTROOT
      "0x800b010f",  // CERT_E_CN_NO_MATCH
      "0x80090322",  // SEC_E_WRONG_PRINCIPAL
  };
  const std::string lower = ToLowerASCII(libraryText);
  for (std::string_view code : codes) {
    if (lower.find(code) != std::string::npos) return true;
  }
  return false;
}

std::string describeRefusedCertificate(std::string_view host, const std::vector<PresentedCertificate>& chain,
                                       TimePoint now, const std::optional<ClockReading>& clock,
                                       std::string_view libraryText) {
  if (chain.empty()) return std::string(libraryText);
  const PresentedCertificate& leaf = chain.front();
  const std::string nowText = FormatRFC3339(now);
  if (leaf.notAfter && now > *leaf.notAfter) {
    return fmt::format("the certificate presented for {} expired at {} while this computer's clock reads {}; {} ({})",
                       host, FormatRFC3339(*leaf.notAfter), nowText, clockHint(clock), libraryText);
  }
  if (leaf.notBefore && now < *leaf.notBefore) {
    return fmt::format(
        "the certificate presented for {} is valid only from {} while this computer's clock reads {}; {} ({})", host,
        FormatRFC3339(*leaf.notBefore), nowText, clockHint(clock), libraryText);
  }
  return fmt::format(
      "the certificate presented for {} is not trusted by this computer: it was issued by {}; a firewall, web "
      "filter or antivirus program that inspects encrypted connections may be in the way: ask the office's IT "
      "to exempt {} from HTTPS inspection, or to install that issuer's root certificate on this computer ({})",
      host, describeDistinguishedName(leaf.issuer), host, libraryText);
}

}  // namespace connector
