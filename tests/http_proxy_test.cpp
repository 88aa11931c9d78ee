// The HTTP client behind an office's forward proxy: a real proxy on loopback that records what
// passes through it, the simulated cloud and a TLS server behind it.
#include "internal/connector/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "internal/connector/proxy.h"
#include "tests/support/env_override.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/tls_server.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A name only the proxy knows how to reach: a call to it that does not go through the proxy cannot
// connect at all.
constexpr const char* kCloudHost = "cloud.elvo.test";

// Clears every proxy variable for the test, so that the machine's own settings play no part.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env_.Set(name, std::nullopt);
    }
  }
  void Set(const std::string& name, const std::string& value) { env_.Set(name, value); }
  void Unset(const std::string& name) { env_.Set(name, std::nullopt); }

 private:
  testsupport::EnvOverride env_;
};

std::string cloudURL(const devcloud::Server& cloud, const std::string& path) {
  return "http://" + std::string(kCloudHost) + ":" + std::to_string(cloud.Port()) + path;
}

TEST(HttpProxyTest, CloudCallsGoThroughTheConfiguredProxyAndDirectlyOtherwise) {
  ProxyEnv env;
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  testsupport::ForwardProxy proxy;
  proxy.Route(kCloudHost, cloud.Port());
  ASSERT_GT(proxy.Start(), 0);

  // Without a setting the call goes out directly: the proxy sees nothing.
  HttpClient client(10s);
  auto direct = client.PostJSON(cloud.BaseURL() + "/api/heartbeat", "{}");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->status, 200);
  EXPECT_TRUE(proxy.Requests().empty());

  // With http_proxy set, the same call goes through the proxy.
  env.Set("http_proxy", proxy.URL());
  auto proxied = client.PostJSON(cloudURL(cloud, "/api/heartbeat"), R"({"a":1})");
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxied->status, 200);
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, cloudURL(cloud, "/api/heartbeat"));
  const auto arrived = cloud.RequestsTo("/api/heartbeat");
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[1].Body, R"({"a":1})");

  // Loopback stays direct even with a proxy configured.
  auto loopback = client.Get(cloud.BaseURL() + "/api/version");
  ASSERT_TRUE(loopback) << loopback.error().message();
  EXPECT_EQ(proxy.Requests().size(), 1u);

  // NO_PROXY keeps a host direct: the name cannot be reached without the proxy.
  env.Set("no_proxy", "elvo.test");
  auto bypassed = client.Get(cloudURL(cloud, "/api/version"));
  EXPECT_FALSE(bypassed);
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HttpProxyTest, HttpsGoesThroughAConnectTunnelAndARefusedCertificateIsNamedThroughIt) {
  ProxyEnv env;
  testsupport::TlsServer tls;
  ASSERT_GT(tls.Start(), 0);
  testsupport::ForwardProxy proxy;
  proxy.Route(kCloudHost, tls.port());
  ASSERT_GT(proxy.Start(), 0);
  env.Set("HTTPS_PROXY", proxy.URL());

  HttpClient client(10s);
  const std::string url = "https://" + std::string(kCloudHost) + ":" + std::to_string(tls.port()) + "/api/version";
  auto resp = client.Get(url);
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_THAT(msg, HasSubstr("the certificate presented for cloud.elvo.test is not trusted by this computer: it was "
                             "issued by \"Elvo Test Inspection Root\" (Elvo Test Security)"));
  EXPECT_THAT(msg, HasSubstr("(through the proxy " + proxy.URL() + " from the environment variable HTTPS_PROXY)"));
  // The call and the handshake that read the certificate both went through the proxy's tunnel.
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.target, std::string(kCloudHost) + ":" + std::to_string(tls.port()));
  }
  EXPECT_EQ(tls.Requests(), 0);
}

TEST(HttpProxyTest, AProxyThatAsksForCredentials) {
  ProxyEnv env;
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  testsupport::TlsServer tls;
  ASSERT_GT(tls.Start(), 0);
  const std::string password = "pr0xy-Passw0rd!";
  testsupport::ForwardProxy proxy;
  proxy.Route(kCloudHost, cloud.Port());
  proxy.Route("tls.elvo.test", tls.port());
  proxy.RequireBasic("clerk", password);
  ASSERT_GT(proxy.Start(), 0);
  testsupport::LogCapture log;

  // Credentials written into the setting are used as given, and shown nowhere.
  env.Set("http_proxy", "http://clerk:" + password + "@127.0.0.1:" + std::to_string(proxy.port()));
  HttpClient client(10s, &log.logger());
  auto ok = client.PostJSON(cloudURL(cloud, "/api/heartbeat"), "{}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_TRUE(proxy.Requests().back().allowed);

  // Without them the client offers the machine's own logon (Negotiate or NTLM, never a stored
  // password); this proxy takes only Basic, so the tunnel is refused, and the error says so.
  detail::CurlOptionRecorder recorder;
  env.Set("https_proxy", proxy.URL());
  auto refused = client.Get("https://tls.elvo.test:" + std::to_string(tls.port()) + "/api/version");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("the proxy " + proxy.URL() +
                        " (from the environment variable https_proxy) asks for credentials that this computer's own "
                        "logon did not satisfy"));
  const auto transfers = recorder.Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].Number(CURLOPT_PROXYAUTH), static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
  EXPECT_EQ(transfers[0].Text(CURLOPT_PROXYUSERPWD), ":");
  EXPECT_FALSE(proxy.Requests().back().allowed);
  EXPECT_EQ(tls.Requests(), 0);

  // The password reached neither the log nor an error.
  EXPECT_THAT(log.Text(), Not(HasSubstr(password)));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr(password)));
  EXPECT_THAT(log.Text(), HasSubstr("using proxy http://127.0.0.1:" + std::to_string(proxy.port()) + " for " +
                                    kCloudHost + " (from the environment variable http_proxy)"));
}

TEST(HttpProxyTest, TheProxyInUseIsLoggedOncePerChange) {
  ProxyEnv env;
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  testsupport::ForwardProxy first, second;
  first.Route(kCloudHost, cloud.Port());
  second.Route(kCloudHost, cloud.Port());
  ASSERT_GT(first.Start(), 0);
  ASSERT_GT(second.Start(), 0);
  testsupport::LogCapture log;
  HttpClient client(10s, &log.logger());

  // Directly at first: nothing to say.
  EXPECT_TRUE(client.Get(cloud.BaseURL() + "/api/version"));
  env.Set("http_proxy", first.URL());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.Get(cloudURL(cloud, "/api/version")));
  env.Set("http_proxy", second.URL());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(client.Get(cloudURL(cloud, "/api/version")));
  env.Unset("http_proxy");
  (void)client.Get(cloudURL(cloud, "/api/version"));  // cannot connect directly; the line comes first

  const std::string from = " for cloud.elvo.test (from the environment variable http_proxy)";
  EXPECT_THAT(log.Messages("INFO"), ElementsAre("using proxy " + first.URL() + from,
                                                "using proxy " + second.URL() + from,
                                                "connecting to cloud.elvo.test directly, without a proxy"));
}

}  // namespace
}  // namespace connector
