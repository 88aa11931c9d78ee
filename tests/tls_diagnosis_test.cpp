#include "internal/connector/tls_diagnosis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "internal/connector/clock_skew.h"
#include "internal/connector/http_client.h"
#include "tests/support/tls_server.h"

namespace connector {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TimePoint at(int64_t unixSeconds) { return TimePoint(std::chrono::seconds(unixSeconds)); }

TEST(TlsDiagnosisTest, CertificateDatesInTheFormsTheTlsLibrariesPrint) {
  const struct {
    const char* text;
    int64_t want;  // unix seconds; -1: not a date
  } cases[] = {
      {"Jan  2 03:04:05 2026 GMT", 1767323045},   // OpenSSL
      {"Dec 31 23:59:59 2025 GMT", 1767225599},
      {"2026-01-02 03:04:05 GMT", 1767323045},    // libcurl's own reader (Schannel builds)
      {"2026-01-02 03:04:05", 1767323045},
      {"not a date", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseCertificateDate(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, at(c.want));
    }
  }
}

TEST(TlsDiagnosisTest, IssuerNamedByItsCommonNameAndOrganisation) {
  const struct {
    const char* dn;
    const char* want;
  } cases[] = {
      {"C = US, O = Example Antivirus, CN = Example Web/Mail Shield Root", "\"Example Web/Mail Shield Root\" (Example Antivirus)"},
      {"C=US, O=Example, Inc., CN=Example Root", "\"Example Root\" (Example, Inc.)"},
      {"CN=Same, O=Same", "\"Same\""},
      // libcurl's reader under Schannel: "/" before longer attribute names.
      {"C=CZ, O=Example Security s.r.o., CN=Example! Web/Mail Shield Root/emailAddress=root@shield.example",
       "\"Example! Web/Mail Shield Root\" (Example Security s.r.o.)"},
      {"O = Only Organisation", "\"Only Organisation\""},
      {"emailAddress=x@example", "\"emailAddress=x@example\""},
      {"", "an unnamed authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    EXPECT_EQ(describeDistinguishedName(c.dn), c.want);
  }
}

TEST(TlsDiagnosisTest, CertInfoLinesIntoACertificate) {
  const PresentedCertificate c = parseCertInfo({
      "Subject:CN = 127.0.0.1",
      "Issuer:O = Elvo Test Security, CN = Elvo Test Inspection Root",
      "Version:2",
      "Start date:Jan  2 03:04:05 2026 GMT",
      "Expire date:Feb  2 03:04:05 2026 GMT",
  });
  EXPECT_EQ(c.subject, "CN = 127.0.0.1");
  EXPECT_EQ(c.issuer, "O = Elvo Test Security, CN = Elvo Test Inspection Root");
  EXPECT_EQ(c.notBefore, at(1767323045));
  EXPECT_EQ(c.notAfter, at(1767323045 + 31 * 86400));
}

TEST(TlsDiagnosisTest, WhichFailuresAreRefusedCertificates) {
  EXPECT_TRUE(isCertificateRefusal(CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate"));
  EXPECT_TRUE(isCertificateRefusal(
      CURLE_SSL_CONNECT_ERROR,
      "schannel: next InitializeSecurityContext failed: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate chain was "
      "issued by an authority that is not trusted."));
  EXPECT_TRUE(isCertificateRefusal(CURLE_SSL_CONNECT_ERROR, "... CERT_E_EXPIRED (0x800B0101) ..."));
  // Schannel's revocation failures are not about who issued the certificate.
  EXPECT_FALSE(isCertificateRefusal(CURLE_SSL_CONNECT_ERROR,
                                    "schannel: next InitializeSecurityContext failed: CRYPT_E_REVOCATION_OFFLINE "
                                    "(0x80092013) - The revocation function was unable to check revocation"));
  EXPECT_FALSE(isCertificateRefusal(CURLE_COULDNT_CONNECT, "Failed to connect"));
}

TEST(TlsDiagnosisTest, MessagesForEachKindOfRefusal) {
  PresentedCertificate leaf;
  leaf.issuer = "O = Elvo Test Security, CN = Elvo Test Inspection Root";
  leaf.notBefore = at(1767225600);  // 2026-01-01
  leaf.notAfter = at(1769904000);   // 2026-02-01
  const TimePoint inside = at(1768000000);
  const ClockReading behind{"api.elvodental.com", std::chrono::hours(3) + std::chrono::minutes(12), inside};
  const ClockReading agrees{"api.elvodental.com", std::chrono::seconds(40), inside};

  // Within its dates: the issuer is what the office's IT needs to know.
  EXPECT_EQ(describeRefusedCertificate("api.elvodental.com", {leaf}, inside, std::nullopt, "LIB"),
            "the certificate presented for api.elvodental.com is not trusted by this computer: it was issued by "
            "\"Elvo Test Inspection Root\" (Elvo Test Security); a firewall, web filter or antivirus program that "
            "inspects encrypted connections may be in the way: ask the office's IT to exempt api.elvodental.com from "
            "HTTPS inspection, or to install that issuer's root certificate on this computer (LIB)");

  // Not valid yet, with the clock known to be 3 h 12 min behind.
  EXPECT_EQ(describeRefusedCertificate("api.elvodental.com", {leaf}, at(1767225600 - 3600), behind, "LIB"),
            "the certificate presented for api.elvodental.com is valid only from 2026-01-01T00:00:00Z while this "
            "computer's clock reads 2025-12-31T23:00:00Z; this computer's clock may be wrong: the system clock is "
            "3 h 12 min behind api.elvodental.com (LIB)");
  // Expired, with the clock agreeing with the servers: the certificate itself is out of date.
  EXPECT_THAT(describeRefusedCertificate("h", {leaf}, at(1769904000 + 60), agrees, "LIB"),
              HasSubstr("expired at 2026-02-01T00:00:00Z while this computer's clock reads 2026-02-01T00:01:00Z; "
                        "this computer's clock agrees with api.elvodental.com, so the certificate itself is out of date"));
  // Expired, nothing known about the clock.
  EXPECT_THAT(describeRefusedCertificate("h", {leaf}, at(1769904000 + 60), std::nullopt, "LIB"),
              HasSubstr("check this computer's date and time (LIB)"));
  // Nothing presented: the library's words stand alone.
  EXPECT_EQ(describeRefusedCertificate("h", {}, inside, std::nullopt, "LIB"), "LIB");
}

// ---- against a real TLS server whose certificate comes from a private authority ---------------

TEST(TlsDiagnosisTest, UntrustedCertificateNamesItsIssuerWithoutSendingARequest) {
  testsupport::TlsServer server;
  server.server().Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  ASSERT_GT(server.Start(), 0);

  detail::CurlOptionRecorder recorder;
  HttpClient client(10s);
  auto resp = client.Get(server.BaseURL() + "/api/version");
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_THAT(msg, HasSubstr("the certificate presented for 127.0.0.1 is not trusted by this computer: it was issued "
                             "by \"Elvo Test Inspection Root\" (Elvo Test Security)"));
  EXPECT_THAT(msg, HasSubstr("exempt 127.0.0.1 from HTTPS inspection"));
  // libcurl's own words stay at the end, for whoever reads further.
  EXPECT_THAT(msg, HasSubstr("(SSL certificate problem"));

  // Neither the refused call nor the handshake that read the certificate reached the server's
  // handlers with a request.
  EXPECT_EQ(server.Requests(), 0);
  const auto transfers = recorder.Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_FALSE(transfers[0].handshakeOnly);
  EXPECT_FALSE(transfers[0].Number(CURLOPT_SSL_VERIFYPEER).has_value());
  EXPECT_TRUE(transfers[1].handshakeOnly);
  EXPECT_EQ(transfers[1].Number(CURLOPT_CONNECT_ONLY), 1L);
  EXPECT_EQ(transfers[1].Number(CURLOPT_SSL_VERIFYPEER), 0L);
}

TEST(TlsDiagnosisTest, CertificateNotYetValidSaysTheClockMayBeWrongWhenTheSkewIsKnown) {
  // The clock is 3 h 12 min behind; the certificate becomes valid in 2 hours.
  testsupport::TestCertificateOptions options;
  options.validFrom = std::chrono::hours(2);
  testsupport::TlsServer server(options);
  ASSERT_GT(server.Start(), 0);

  detail::ForgetServerClocks();
  HttpClient client(10s);
  auto unknown = client.Get(server.BaseURL() + "/api/version");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("is valid only from"));
  EXPECT_THAT(unknown.error().message(), HasSubstr("check this computer's date and time"));
  EXPECT_THAT(unknown.error().message(), Not(HasSubstr("may be wrong")));

  const TimePoint now = Clock::now();
  RecordServerClock("api.elvodental.com", now + 3h + 12min, now);
  auto known = client.Get(server.BaseURL() + "/api/version");
  ASSERT_FALSE(known);
  EXPECT_THAT(known.error().message(),
              HasSubstr("this computer's clock may be wrong: the system clock is 3 h 12 min behind api.elvodental.com"));
  detail::ForgetServerClocks();
}

}  // namespace
}  // namespace connector
