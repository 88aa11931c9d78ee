#include "internal/connector/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "internal/connector/win_text.h"

namespace connector {
namespace {

// Takes a string WinHTTP allocated for us and frees it.
std::string takeGlobal(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = UTF8FromWide(s);
  GlobalFree(s);
  return out;
}

Error winHttpError(std::string_view call) {
  const DWORD code = GetLastError();
  return Error(fmt::format("{}: {}", call, WindowsErrorText(code)));
}

// One WinHTTP session for the life of the process: it only serves proxy look-ups (it never opens
// a connection of its own) and lets WinHTTP keep what it learnt from an auto-configuration script.
HINTERNET proxySession() {
  static HINTERNET session = [] {
    HINTERNET h = WinHttpOpen(L"ElvoDental Connect", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    // Fetching the script (and auto-detection's own look-ups) must not hold a call for long.
    if (h != nullptr) WinHttpSetTimeouts(h, 5000, 5000, 5000, 5000);
    return h;
  }();
  return session;
}

// Automatic detection asks DHCP and DNS for a script on every call, and most offices have none:
// after a failure the same settings are not tried again for a while, so that the wizard's calls do
// not each pay for the search. Changed settings are tried at once.
constexpr auto kAutoProxyRetryAfter = std::chrono::minutes(5);
std::mutex autoProxyMu;
std::string autoProxyFailedFor;                           // guarded by autoProxyMu; empty: none failed
std::chrono::steady_clock::time_point autoProxyFailedAt;  // guarded by autoProxyMu

bool autoProxyRecentlyFailed(const std::string& settings) {
  std::lock_guard lock(autoProxyMu);
  return autoProxyFailedFor == settings &&
         std::chrono::steady_clock::now() - autoProxyFailedAt < kAutoProxyRetryAfter;
}

void noteAutoProxyOutcome(const std::string& settings, bool ok) {
  std::lock_guard lock(autoProxyMu);
  autoProxyFailedFor = ok ? std::string() : settings;
  autoProxyFailedAt = std::chrono::steady_clock::now();
}

// The machine's WinHTTP proxy: what `netsh winhttp set proxy` keeps in the registry.
Result<std::optional<SystemProxy>> machineProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return Fail(winHttpError("WinHttpGetDefaultProxyConfiguration"));
  const std::string proxy = takeGlobal(info.lpszProxy);
  const std::string bypass = takeGlobal(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.empty()) return std::optional<SystemProxy>();
  return std::optional<SystemProxy>(SystemProxy{proxy, bypass, "the machine's WinHTTP proxy"});
}

// The logged-on user's settings, with an auto-configuration script or auto-detection resolved for
// this URL by WinHTTP itself.
Result<std::optional<SystemProxy>> userProxy(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    // A user who never had any settings.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<SystemProxy>();
    return Fail(winHttpError("WinHttpGetIEProxyConfigForCurrentUser"));
  }
  const bool autoDetect = ie.fAutoDetect != FALSE;
  const std::string autoConfigURL = takeGlobal(ie.lpszAutoConfigUrl);
  const std::string staticProxy = takeGlobal(ie.lpszProxy);
  const std::string staticBypass = takeGlobal(ie.lpszProxyBypass);

  const std::string autoSettings = (autoDetect ? "detect " : "script ") + autoConfigURL;
  if ((autoDetect || !autoConfigURL.empty()) && !autoProxyRecentlyFailed(autoSettings)) {
    const std::wstring wideURL = WideFromUTF8(url);
    const std::wstring wideScript = WideFromUTF8(autoConfigURL);
    WINHTTP_AUTOPROXY_OPTIONS opts{};
    if (autoDetect) {
      opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!autoConfigURL.empty()) {
      opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      opts.lpszAutoConfigUrl = wideScript.c_str();
    }
    // A script behind authentication is fetched with the user's own logon, as the browser does.
    opts.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    HINTERNET session = proxySession();
    const bool resolved = session != nullptr && WinHttpGetProxyForUrl(session, wideURL.c_str(), &opts, &info);
    noteAutoProxyOutcome(autoSettings, resolved);
    if (resolved) {
      std::string proxy = takeGlobal(info.lpszProxy);
      std::string bypass = takeGlobal(info.lpszProxyBypass);
      if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) proxy.clear();  // the script said DIRECT
      return std::optional<SystemProxy>(SystemProxy{proxy, bypass, "the user's proxy auto-configuration"});
    }
    // No script found or it failed: the static settings still apply, as they do for the browser.
  }
  if (staticProxy.empty()) return std::optional<SystemProxy>();
  return std::optional<SystemProxy>(SystemProxy{staticProxy, staticBypass, "the user's proxy settings"});
}

}  // namespace

Result<std::optional<SystemProxy>> systemProxyFor(const std::string& url, ProxyScope scope) {
  if (scope == ProxyScope::Machine) return machineProxy();
  return userProxy(url);
}

}  // namespace connector
