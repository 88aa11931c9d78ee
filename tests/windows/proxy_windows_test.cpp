// The system's proxy as Windows keeps it: the machine's WinHTTP proxy (what `netsh winhttp set
// proxy` writes) and the logged-on user's settings (what the Internet Options dialog writes), read
// back through WinHTTP. Each test writes the registry values in the form those tools write them,
// and restores what was there.
#include "internal/connector/proxy.h"

// httplib brings winsock2.h, which must come before windows.h.
#include <httplib.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace connector {
namespace {

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A registry value put in place for the life of the object; the old value (or its absence) comes
// back afterwards.
class RegistryValue {
 public:
  RegistryValue(HKEY root, const wchar_t* path, const wchar_t* name, DWORD type, const std::vector<uint8_t>& data)
      : root_(root), path_(path), name_(name) {
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot open the registry key";
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    if (RegQueryValueExW(key_, name, nullptr, &savedType_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      RegQueryValueExW(key_, name, nullptr, &savedType_, saved_->data(), &size);
    }
    EXPECT_EQ(RegSetValueExW(key_, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
  }
  ~RegistryValue() {
    if (key_ == nullptr) return;
    if (saved_) {
      RegSetValueExW(key_, name_.c_str(), 0, savedType_, saved_->data(), static_cast<DWORD>(saved_->size()));
    } else {
      RegDeleteValueW(key_, name_.c_str());
    }
    RegCloseKey(key_);
  }
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

 private:
  HKEY root_;
  std::wstring path_;
  std::wstring name_;
  HKEY key_ = nullptr;
  DWORD savedType_ = 0;
  std::optional<std::vector<uint8_t>> saved_;
};

void putDword(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putString(std::vector<uint8_t>& out, const std::string& s) {
  putDword(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The WinHttpSettings value `netsh winhttp set proxy <proxy> "<bypass>"` writes: version 0x18, a
// counter, the flags (1: direct, 3: through the proxy), then the proxy and the bypass list as
// counted ANSI strings.
std::vector<uint8_t> winHttpSettings(const std::string& proxy, const std::string& bypass) {
  std::vector<uint8_t> out;
  putDword(out, 0x18);
  putDword(out, 0);
  putDword(out, proxy.empty() ? 1 : 3);
  putString(out, proxy);
  putString(out, bypass);
  return out;
}

// The DefaultConnectionSettings value the user's Internet Options write: version 0x46, a counter,
// the flags (1 direct, 2 manual proxy, 4 script, 8 automatic detection), the proxy, the bypass
// list and the script's address as counted strings, then fields of no interest here.
std::vector<uint8_t> connectionSettings(uint32_t flags, const std::string& proxy, const std::string& bypass,
                                        const std::string& script) {
  std::vector<uint8_t> out;
  putDword(out, 0x46);
  putDword(out, 1);
  putDword(out, flags);
  putString(out, proxy);
  putString(out, bypass);
  putString(out, script);
  out.insert(out.end(), 32, 0);
  return out;
}

std::vector<uint8_t> dword(uint32_t v) {
  std::vector<uint8_t> out;
  putDword(out, v);
  return out;
}

std::vector<uint8_t> wideString(const std::wstring& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.c_str());
  return std::vector<uint8_t>(p, p + (s.size() + 1) * sizeof(wchar_t));
}

// Wine's WinHTTP also reads http_proxy from the environment; the tests want the registry alone.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      _putenv_s(name, "");
    }
  }
  ~NoProxyEnvironment() {
    for (const auto& [name, value] : saved_) _putenv_s(name.c_str(), value.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ProxyWindowsTest, TheDaemonTakesTheMachinesWinHttpProxy) {
  NoProxyEnvironment env;
  RegistryValue setting(HKEY_LOCAL_MACHINE, kConnections, L"WinHttpSettings",
                        REG_BINARY, winHttpSettings("proxy.corp:8080", "*.corp.example;<local>"));
  auto found = systemProxyFor("https://api.elvodental.com/api/heartbeat", ProxyScope::Machine);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->proxy, "proxy.corp:8080");
  EXPECT_EQ((*found)->bypass, "*.corp.example;<local>");

  SetProxyScope(ProxyScope::Machine);
  const ProxyChoice cloud = ResolveProxy("https://api.elvodental.com/api/heartbeat");
  EXPECT_EQ(cloud.url, "http://proxy.corp:8080");
  EXPECT_EQ(cloud.source, "the machine's WinHTTP proxy");
  EXPECT_TRUE(ResolveProxy("https://files.corp.example/x").Direct());
  SetProxyScope(ProxyScope::User);
}

TEST(ProxyWindowsTest, NoMachineProxyMeansDirect) {
  NoProxyEnvironment env;
  RegistryValue setting(HKEY_LOCAL_MACHINE, kConnections, L"WinHttpSettings", REG_BINARY, winHttpSettings("", ""));
  auto found = systemProxyFor("https://api.elvodental.com/", ProxyScope::Machine);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(found->has_value());
}

TEST(ProxyWindowsTest, TheWizardTakesTheUsersStaticProxy) {
  NoProxyEnvironment env;
  RegistryValue blob(HKEY_CURRENT_USER, kConnections, L"DefaultConnectionSettings", REG_BINARY,
                     connectionSettings(0x3, "http=web.corp:80;https=secure.corp:8443", "*.corp.example;<local>", ""));
  RegistryValue enable(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", REG_DWORD, dword(1));
  RegistryValue server(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", REG_SZ,
                       wideString(L"http=web.corp:80;https=secure.corp:8443"));
  RegistryValue bypass(HKEY_CURRENT_USER, kInternetSettings, L"ProxyOverride", REG_SZ,
                       wideString(L"*.corp.example;<local>"));
  auto found = systemProxyFor("https://api.elvodental.com/api/resolve", ProxyScope::User);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value()) << "no user proxy read back";
  EXPECT_EQ((*found)->proxy, "http=web.corp:80;https=secure.corp:8443");
  EXPECT_EQ((*found)->source, "the user's proxy settings");
  const ProxyChoice c = ResolveProxy("https://api.elvodental.com/api/resolve");
  EXPECT_EQ(c.url, "http://secure.corp:8443");
}

// An auto-configuration script, served from loopback, resolved per URL by WinHTTP itself.
TEST(ProxyWindowsTest, TheWizardResolvesTheUsersAutoConfigurationScript) {
  NoProxyEnvironment env;
  httplib::Server pac;
  pac.Get("/proxy.pac", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "function FindProxyForURL(url, host) {\n"
        "  if (dnsDomainIs(host, \".corp.example\")) return \"DIRECT\";\n"
        "  return \"PROXY pac-proxy.corp:3128\";\n"
        "}\n",
        "application/x-ns-proxy-autoconfig");
  });
  const int port = pac.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { pac.listen_after_bind(); });
  const std::string script = "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";
  {
    RegistryValue blob(HKEY_CURRENT_USER, kConnections, L"DefaultConnectionSettings", REG_BINARY,
                       connectionSettings(0x5, "", "", script));
    RegistryValue url(HKEY_CURRENT_USER, kInternetSettings, L"AutoConfigURL", REG_SZ,
                      wideString(std::wstring(script.begin(), script.end())));
    auto found = systemProxyFor("https://api.elvodental.com/api/resolve", ProxyScope::User);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->has_value()) << "no auto-configuration read back";
    EXPECT_EQ((*found)->source, "the user's proxy auto-configuration");
    EXPECT_EQ((*found)->proxy, "pac-proxy.corp:3128");
    auto inside = systemProxyFor("https://files.corp.example/x", ProxyScope::User);
    ASSERT_TRUE(inside) << inside.error().message();
    ASSERT_TRUE(inside->has_value());
    EXPECT_EQ((*inside)->proxy, "");  // DIRECT
  }
  pac.stop();
  serving.join();
}

}  // namespace
}  // namespace connector
