// The TLS settings every transfer of the HTTP client is given, seen at the client's boundary (the
// options it hands libcurl). Built for Windows too: there libcurl speaks Schannel, which fails a
// call whose certificate's revocation servers cannot be reached unless it is told to check
// revocation on a best-effort basis.
#include "internal/connector/http_client.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace connector {
namespace {

using namespace std::chrono_literals;

// Nothing listens on port 1 of the loopback interface: every call fails at once, after the
// client has set its transfer up.
constexpr const char* kClosedHTTPS = "https://127.0.0.1:1/api/version";
constexpr const char* kClosedHTTP = "http://127.0.0.1:1/api/heartbeat";

TEST(HttpTlsOptionsTest, EveryTransferAsksForBestEffortRevocationAndKeepsVerification) {
  detail::CurlOptionRecorder recorder;
  HttpClient client(5s);
  EXPECT_FALSE(client.Get(kClosedHTTPS));
  EXPECT_FALSE(client.PostJSON(kClosedHTTP, "{}"));
  EXPECT_FALSE(client.GetStream(kClosedHTTPS, {}, [](std::string_view) { return Ok(); }));
  // A plain-HTTP call may be redirected to HTTPS, so it carries the same settings.
  HttpClient other(5s);
  EXPECT_FALSE(other.Get(kClosedHTTP));

  const auto transfers = recorder.Transfers();
  ASSERT_EQ(transfers.size(), 4u);
  for (const auto& t : transfers) {
    SCOPED_TRACE(t.url);
    EXPECT_FALSE(t.handshakeOnly);
    const auto ssl = t.Number(CURLOPT_SSL_OPTIONS);
    ASSERT_TRUE(ssl.has_value());
    EXPECT_NE(*ssl & CURLSSLOPT_REVOKE_BEST_EFFORT, 0);
    // Best effort, not off: a certificate known to be revoked is still refused.
    EXPECT_EQ(*ssl & CURLSSLOPT_NO_REVOKE, 0);
    const auto proxySSL = t.Number(CURLOPT_PROXY_SSL_OPTIONS);
    ASSERT_TRUE(proxySSL.has_value());
    EXPECT_NE(*proxySSL & CURLSSLOPT_REVOKE_BEST_EFFORT, 0);
    // A real call never turns verification off (libcurl verifies unless told otherwise).
    EXPECT_FALSE(t.Number(CURLOPT_SSL_VERIFYPEER).has_value());
    EXPECT_FALSE(t.Number(CURLOPT_SSL_VERIFYHOST).has_value());
  }
}

// A proxy that asks for credentials gets the machine's own logon, which libcurl can only offer
// through SSPI: a Windows build without it would leave every authenticating proxy refusing us.
TEST(HttpTlsOptionsTest, ASchannelBuildCanOfferTheMachinesLogonToAProxy) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  const std::string tls = v->ssl_version != nullptr ? v->ssl_version : "";
  if (tls.find("Schannel") == std::string::npos) GTEST_SKIP() << "libcurl here speaks " << tls << ", not Schannel";
  EXPECT_NE(v->features & CURL_VERSION_SSPI, 0);
  EXPECT_NE(v->features & CURL_VERSION_NTLM, 0);
  EXPECT_NE(v->features & CURL_VERSION_SPNEGO, 0);
}

}  // namespace
}  // namespace connector
