#include "internal/connector/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace connector {
namespace {

// Which entry of a WinHTTP proxy list serves a scheme, and as what URL.
TEST(ProxyTest, WinHttpProxyListPicksTheEntryForTheScheme) {
  const struct {
    const char* list;
    const char* scheme;
    const char* want;
  } cases[] = {
      // One proxy for everything, as `netsh winhttp set proxy proxy.corp:8080` writes it.
      {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
      // Per scheme: https takes its own entry, never the http one.
      {"http=web.corp:80;https=secure.corp:8443", "https", "http://secure.corp:8443"},
      {"http=web.corp:80;https=secure.corp:8443", "http", "http://web.corp:80"},
      {"http=web.corp:80", "https", ""},
      // A scheme-less entry serves what has no entry of its own; white space separates too.
      {"http=web.corp:80 fallback.corp:3128", "https", "http://fallback.corp:3128"},
      // SOCKS only as the last resort, as Windows speaks version 4 to it.
      {"socks=socks.corp:1080", "https", "socks4://socks.corp:1080"},
      {"socks=socks.corp:1080;https=secure.corp:8443", "https", "http://secure.corp:8443"},
      // An entry that names its own scheme keeps it; empty lists and entries serve nothing.
      {"https=https://tls-proxy.corp:443", "https", "https://tls-proxy.corp:443"},
      {"", "https", ""},
      {"https=;", "https", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " for " + c.scheme);
    EXPECT_EQ(proxyFromWinHttpList(c.list, c.scheme), c.want);
  }
}

TEST(ProxyTest, BypassListMatchesLikeWindows) {
  const struct {
    const char* bypass;
    const char* scheme;
    const char* host;
    int port;
    bool want;
  } cases[] = {
      {"*.corp.example", "https", "api.corp.example", 443, true},
      {"*.corp.example", "https", "corp.example", 443, false},
      {"*.CORP.example", "https", "Api.corp.EXAMPLE", 443, true},
      {"10.*", "https", "10.1.2.3", 443, true},
      {"10.*", "https", "110.1.2.3", 443, false},
      {"api.elvodental.com", "https", "api.elvodental.com", 443, true},
      {"api.elvodental.com", "https", "eu.api.elvodental.com", 443, false},
      // "<local>": names without a dot.
      {"<local>", "https", "fileserver", 443, true},
      {"<local>", "https", "api.elvodental.com", 443, false},
      // Entries may name a scheme or a port, which must then match as well.
      {"https://*.corp.example", "http", "api.corp.example", 80, false},
      {"https://*.corp.example", "https", "api.corp.example", 443, true},
      {"*.corp.example:8443", "https", "api.corp.example", 443, false},
      {"*.corp.example:8443", "https", "api.corp.example", 8443, true},
      // Several entries, separated by ";" and white space.
      {"intranet; *.local;<local>", "https", "printer.local", 443, true},
      {"", "https", "api.elvodental.com", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bypass) + " / " + c.host);
    EXPECT_EQ(bypassListMatches(c.bypass, c.scheme, c.host, c.port), c.want);
  }
}

TEST(ProxyTest, NoProxyMatchesLikeLibcurl) {
  const struct {
    const char* list;
    const char* host;
    bool want;
  } cases[] = {
      {"*", "anything.example", true},
      {"elvodental.com", "api.elvodental.com", true},
      {".elvodental.com", "api.elvodental.com", true},
      {"elvodental.com", "elvodental.com", true},
      {"elvodental.com", "notelvodental.com", false},
      {"a.example, elvodental.com", "API.elvodental.com", true},
      {"10.0.0.5", "10.0.0.5", true},
      {"", "api.elvodental.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.want);
  }
}

TEST(ProxyTest, PickProxyTakesTheEnvironmentThenTheSystemThenDirect) {
  ProxyEnvironment none;
  ProxyEnvironment env;
  env.httpsProxy = "http://envproxy:3128";
  env.httpsProxyName = "HTTPS_PROXY";
  env.noProxy = "internal.example";
  const SystemProxy machine{"winhttp.corp:8080", "*.corp.example;<local>", "the machine's WinHTTP proxy"};

  const struct {
    const char* name;
    const char* url;
    const ProxyEnvironment* env;
    std::optional<SystemProxy> system;
    const char* wantURL;
    const char* wantSource;
  } cases[] = {
      {"nothing set: direct", "https://api.elvodental.com/api/heartbeat", &none, std::nullopt, "", ""},
      {"the environment", "https://api.elvodental.com/x", &env, std::nullopt, "http://envproxy:3128",
       "the environment variable HTTPS_PROXY"},
      {"the environment wins over the system", "https://api.elvodental.com/x", &env, machine,
       "http://envproxy:3128", "the environment variable HTTPS_PROXY"},
      {"NO_PROXY keeps a host direct", "https://internal.example/x", &env, machine, "",
       "the environment variable HTTPS_PROXY"},
      {"an https proxy variable does not serve http", "http://api.elvodental.com/x", &env, std::nullopt, "", ""},
      {"the system's proxy", "https://api.elvodental.com/x", &none, machine, "http://winhttp.corp:8080",
       "the machine's WinHTTP proxy"},
      {"the system's bypass list", "https://api.corp.example/x", &none, machine, "",
       "the machine's WinHTTP proxy"},
      {"loopback never goes through a proxy", "http://127.0.0.1:9090/mgmt", &env, machine, "", ""},
      {"localhost neither", "https://localhost/x", &none, machine, "", ""},
      {"an auto-configuration script that says DIRECT", "https://api.elvodental.com/x", &none,
       SystemProxy{"", "", "the user's proxy auto-configuration"}, "", "the user's proxy auto-configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyChoice got = PickProxy(c.url, *c.env, c.system);
    EXPECT_EQ(got.url, c.wantURL);
    EXPECT_EQ(got.source, c.wantSource);
  }
}

TEST(ProxyTest, AllProxyServesEverySchemeAndCredentialsStayOutOfTheDisplay) {
  ProxyEnvironment env;
  env.allProxy = "http://office%5Cclerk:s3cr%40t@proxy.corp:8080";
  env.allProxyName = "ALL_PROXY";
  const ProxyChoice c = PickProxy("http://api.elvodental.com/x", env, std::nullopt);
  EXPECT_EQ(c.url, env.allProxy);
  EXPECT_EQ(c.Display(), "http://proxy.corp:8080");
  EXPECT_EQ(c.User(), "office\\clerk");
  EXPECT_EQ(c.Password(), "s3cr@t");

  ProxyChoice bare;
  bare.url = "proxy.corp:3128";  // a setting without a scheme is an HTTP proxy
  EXPECT_EQ(bare.Display(), "http://proxy.corp:3128");
  EXPECT_EQ(bare.Password(), "");
}

TEST(ProxyTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "[::1]", "app.localhost"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"127.example.com", "10.0.0.1", "api.elvodental.com", "localhost.example"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace connector
