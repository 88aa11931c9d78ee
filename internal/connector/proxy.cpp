#include "internal/connector/proxy.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "internal/connector/strings.h"

namespace connector {
namespace {

std::atomic<ProxyScope> processScope{ProxyScope::User};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The parts of a URL we decide on.
struct urlParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  int port = 0;
  std::string user;
  std::string password;
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// A proxy setting may lack its scheme ("proxy.corp:8080"): an HTTP proxy, as libcurl takes it.
std::optional<urlParts> parseURL(std::string_view text, bool defaultHTTP) {
  std::string s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  if (defaultHTTP && s.find("://") == std::string::npos) s = "http://" + s;
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  urlParts p;
  p.scheme = ToLowerASCII(urlPart(u.get(), CURLUPART_SCHEME));
  p.host = urlPart(u.get(), CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  const std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::atoi(port.c_str());
  p.user = urlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  p.password = urlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  return p;
}

std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Case-insensitive glob with "*" and "?".
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> splitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (seps.find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string firstEnv(std::initializer_list<const char*> names, std::string* usedName) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && !IsBlank(v)) {
      if (usedName != nullptr) *usedName = name;
      return TrimSpace(v);
    }
  }
  return {};
}

// The proxy an environment variable names for a scheme, and the variable's name.
std::pair<std::string, std::string> envProxyFor(const ProxyEnvironment& env, std::string_view scheme) {
  if (scheme == "https" && !env.httpsProxy.empty()) return {env.httpsProxy, env.httpsProxyName};
  if (scheme == "http" && !env.httpProxy.empty()) return {env.httpProxy, env.httpProxyName};
  if (!env.allProxy.empty()) return {env.allProxy, env.allProxyName};
  return {};
}

}  // namespace

void SetProxyScope(ProxyScope scope) { processScope.store(scope); }
ProxyScope CurrentProxyScope() { return processScope.load(); }

ProxyEnvironment ReadProxyEnvironment() {
  ProxyEnvironment env;
  env.httpsProxy = firstEnv({"https_proxy", "HTTPS_PROXY"}, &env.httpsProxyName);
  env.httpProxy = firstEnv({"http_proxy", "HTTP_PROXY"}, &env.httpProxyName);
  env.allProxy = firstEnv({"all_proxy", "ALL_PROXY"}, &env.allProxyName);
  env.noProxy = firstEnv({"no_proxy", "NO_PROXY"}, nullptr);
  return env;
}

std::string ProxyChoice::Display() const {
  if (url.empty()) return {};
  auto p = parseURL(url, true);
  if (!p) return "(unreadable proxy setting)";
  std::string out = p->scheme + "://" + hostForURL(p->host);
  if (p->port > 0) out += ":" + std::to_string(p->port);
  return out;
}

std::string ProxyChoice::User() const {
  auto p = parseURL(url, true);
  return p ? p->user : std::string();
}

std::string ProxyChoice::Password() const {
  auto p = parseURL(url, true);
  return p ? p->password : std::string();
}

bool isLoopbackHost(std::string_view hostIn) {
  std::string host = ToLowerASCII(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string proxyFromWinHttpList(std::string_view list, std::string_view scheme) {
  std::string plain, socks, exact;
  for (const std::string& entry : splitAny(list, "; \t\r\n")) {
    std::string target = entry;
    std::string entryScheme;
    if (const size_t eq = entry.find('='); eq != std::string::npos) {
      entryScheme = ToLowerASCII(entry.substr(0, eq));
      target = entry.substr(eq + 1);
    }
    if (target.empty()) continue;
    if (entryScheme.empty()) {
      if (plain.empty()) plain = target;
    } else if (entryScheme == "socks") {
      if (socks.empty()) socks = target;
    } else if (entryScheme == scheme) {
      if (exact.empty()) exact = target;
    }
  }
  auto asURL = [](const std::string& t, std::string_view defaultScheme) {
    if (t.find("://") != std::string::npos) return t;
    return std::string(defaultScheme) + "://" + t;
  };
  if (!exact.empty()) return asURL(exact, "http");
  if (!plain.empty()) return asURL(plain, "http");
  // Windows speaks SOCKS version 4 to a "socks=" entry.
  if (!socks.empty()) return asURL(socks, "socks4");
  return {};
}

bool bypassListMatches(std::string_view bypass, std::string_view scheme, std::string_view host, int port) {
  for (std::string entry : splitAny(bypass, "; \t\r\n")) {
    if (entry == "<local>") {
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
      continue;
    }
    if (entry.starts_with("<")) continue;  // "<-loopback>" and the like: loopback is direct anyway
    if (const size_t sep = entry.find("://"); sep != std::string::npos) {
      if (!EqualFoldASCII(entry.substr(0, sep), scheme)) continue;
      entry = entry.substr(sep + 3);
    }
    // A port after the last colon of a name (IPv6 literals are left alone: they hold colons).
    if (const size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon && colon + 1 < entry.size() &&
        entry.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      if (std::atoi(entry.c_str() + colon + 1) != port) continue;
      entry = entry.substr(0, colon);
    }
    if (globMatch(entry, host)) return true;
  }
  return false;
}

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn) {
  const std::string host = ToLowerASCII(hostIn);
  for (std::string entry : splitAny(noProxy, ", \t")) {
    if (entry == "*") return true;
    entry = ToLowerASCII(entry);
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

ProxyChoice PickProxy(std::string_view url, const ProxyEnvironment& env, const std::optional<SystemProxy>& system) {
  ProxyChoice direct;
  auto target = parseURL(url, false);
  if (!target || isLoopbackHost(target->host)) return direct;

  if (auto [proxy, name] = envProxyFor(env, target->scheme); !proxy.empty()) {
    ProxyChoice c;
    c.source = "the environment variable " + name;
    c.noProxy = env.noProxy;
    if (noProxyMatches(env.noProxy, target->host)) return c;  // direct, by NO_PROXY
    c.url = proxy;
    return c;
  }

  if (!system) return direct;
  ProxyChoice c;
  c.source = system->source;
  if (bypassListMatches(system->bypass, target->scheme, target->host, target->port)) return c;
  c.url = proxyFromWinHttpList(system->proxy, target->scheme);
  return c;
}

ProxyChoice ResolveProxy(const std::string& url) {
  const ProxyEnvironment env = ReadProxyEnvironment();
  auto target = parseURL(url, false);
  if (!target || isLoopbackHost(target->host)) return {};
  // The environment decides alone when it names a proxy: asking the system then could only cost
  // the time of an auto-configuration script.
  if (!envProxyFor(env, target->scheme).first.empty()) return PickProxy(url, env, std::nullopt);
  auto system = systemProxyFor(url, CurrentProxyScope());
  if (!system) {
    ProxyChoice c;
    c.source = "the system's proxy settings, which could not be read (" + system.error().message() + ")";
    return c;
  }
  return PickProxy(url, env, *system);
}

}  // namespace connector
