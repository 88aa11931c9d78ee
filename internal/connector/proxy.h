#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/connector/error.h"

namespace connector {

// Whose proxy settings apply. The wizard runs as the logged-on administrator and takes that
// user's settings (static proxy, bypass list, auto-configuration script or auto-detect); the
// daemon runs as LocalSystem, which has no user settings of its own, and takes the machine's
// WinHTTP proxy (the one `netsh winhttp set proxy` sets).
enum class ProxyScope { User, Machine };

// The scope of this process: User until the daemon's entry sets Machine.
void SetProxyScope(ProxyScope scope);
ProxyScope CurrentProxyScope();

// The usual proxy environment variables, each by its lower-case name first and then its
// upper-case one, as libcurl and most tools read them. Empty when unset.
struct ProxyEnvironment {
  std::string httpsProxy;  // https_proxy, HTTPS_PROXY
  std::string httpProxy;   // http_proxy, HTTP_PROXY
  std::string allProxy;    // all_proxy, ALL_PROXY
  std::string noProxy;     // no_proxy, NO_PROXY
  // The names the values above came from, for the log ("HTTPS_PROXY").
  std::string httpsProxyName, httpProxyName, allProxyName;
};
ProxyEnvironment ReadProxyEnvironment();

// What the system's settings say for one URL, in WinHTTP's own terms.
struct SystemProxy {
  // A WinHTTP proxy list: "host:port", or per scheme "http=host:port;https=host:port". Empty: the
  // settings (or the auto-configuration script) say to connect directly.
  std::string proxy;
  // A WinHTTP bypass list: "*.corp.example;10.*;<local>".
  std::string bypass;
  // Where the settings came from, in words ("the machine's WinHTTP proxy").
  std::string source;
};

// The proxy chosen for one URL.
struct ProxyChoice {
  // The proxy as libcurl takes it ("http://host:port", with the credentials of the setting when it
  // carries any); empty: connect directly.
  std::string url;
  // Where the choice came from, in words; empty for direct without any setting.
  std::string source;
  // Hosts that libcurl must still reach directly when a redirect leads there (from NO_PROXY).
  std::string noProxy;

  bool Direct() const { return url.empty(); }
  // The proxy without its credentials ("http://proxy.corp:8080"), for logs and reports.
  std::string Display() const;
  // The user name and password the proxy URL carries (empty when none).
  std::string User() const;
  std::string Password() const;
};

// Chooses the proxy for url: loopback always directly; otherwise the environment when it names a
// proxy for the URL's scheme (NO_PROXY then decides about the host), else the system's settings
// (their bypass list decides about the host), else directly. Pure.
ProxyChoice PickProxy(std::string_view url, const ProxyEnvironment& env, const std::optional<SystemProxy>& system);

// PickProxy with the environment and, when the environment names no proxy, the system's settings
// for the process's scope. Settings that cannot be read count as none (the source says why).
ProxyChoice ResolveProxy(const std::string& url);

// ---- the pieces of PickProxy (pure; tested directly) ----------------------------------------

// The entry of a WinHTTP proxy list that serves a scheme: "https=" for https, "http=" for http,
// else an entry without a scheme, else a "socks=" entry; as a URL ("http://host:port",
// "socks4://host:port"). Empty when none serves.
std::string proxyFromWinHttpList(std::string_view list, std::string_view scheme);

// Whether a WinHTTP bypass list names the host: entries separated by ";" or white space, "*" and
// "?" as wildcards, an optional "scheme://" and ":port" that must then match too, and "<local>"
// for names without a dot. Case does not matter.
bool bypassListMatches(std::string_view bypass, std::string_view scheme, std::string_view host, int port);

// Whether a NO_PROXY list names the host the way libcurl reads it: "*" for every host, otherwise
// entries separated by commas, each matching the host itself or any name under it (a leading "."
// is optional).
bool noProxyMatches(std::string_view noProxy, std::string_view host);

// Whether a host is the loopback interface by name or address.
bool isLoopbackHost(std::string_view host);

// ---- platform piece (proxy_posix.cpp / proxy_windows.cpp) -----------------------------------

// The system's proxy for url under the scope: nullopt when the system names no proxy settings at
// all. POSIX hosts have none beyond the environment.
Result<std::optional<SystemProxy>> systemProxyFor(const std::string& url, ProxyScope scope);

}  // namespace connector
