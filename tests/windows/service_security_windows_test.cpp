// Who may read a registered service's configuration, read back through the service manager and
// the registry. Wine's service manager accepts a service's descriptor and keeps none (it reports an
// empty list), so that half skips there, saying so; Wine's registry keeps key lists, and that half
// runs.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/connector/cloudflared.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/log.h"
#include "internal/connector/service_security.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/win_text.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

std::string sddlOf(PSECURITY_DESCRIPTOR sd) {
  LPWSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = UTF8FromWide(text);
    ::LocalFree(text);
  }
  return out;
}

// The service's own descriptor, as the service manager reports it.
std::string serviceDescriptor(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return "";
  SC_HANDLE svc = ::OpenServiceW(scm, WideFromUTF8(name).c_str(), READ_CONTROL);
  std::string out;
  if (svc != nullptr) {
    std::vector<BYTE> buf(4096);
    DWORD needed = 0;
    if (::QueryServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, buf.data(), static_cast<DWORD>(buf.size()),
                                     &needed)) {
      out = sddlOf(buf.data());
    }
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  return out;
}

// The access list of the service's registry key.
std::string keyDescriptor(const std::string& name) {
  HKEY key = nullptr;
  const std::wstring sub = WideFromUTF8("SYSTEM\\CurrentControlSet\\Services\\" + name);
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, READ_CONTROL, &key) != ERROR_SUCCESS) return "";
  std::vector<BYTE> buf(4096);
  DWORD size = static_cast<DWORD>(buf.size());
  std::string out;
  if (::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buf.data(), &size) == ERROR_SUCCESS) out = sddlOf(buf.data());
  ::RegCloseKey(key);
  return out;
}

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Checks the key's list as read back: exactly our entries, and protected (nothing inherited from
// the Services key, where Users may read). Wine's SetSecurityInfo keeps the entries of a key's list
// but drops its protected flag; that part is only noted there. Returns what could not be shown.
std::string expectRestrictedKey(const std::string& service) {
  const std::string text = keyDescriptor(service);
  const std::string want = kRestrictedServiceKeySDDL;  // "D:PAI(...)"
  const size_t entries = text.find('(');
  EXPECT_NE(entries, std::string::npos) << text;
  if (entries == std::string::npos) return "";
  EXPECT_EQ(text.substr(entries), want.substr(want.find('('))) << text;
  const bool protectedList = text.substr(0, entries).find('P') != std::string::npos;
  if (!protectedList && underWine()) return "Wine drops the protected flag of a key's list (it reads " + text + ")";
  EXPECT_TRUE(protectedList) << text;
  return "";
}

// who -> the rights granted, two letters each ("CC" query-config, "LC" query-status, ...).
std::map<std::string, std::vector<std::string>> aceRights(const std::string& sddl) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t open = sddl.find('('); open != std::string::npos; open = sddl.find('(', open + 1)) {
    const auto fields = Split(sddl.substr(open + 1, sddl.find(')', open) - open - 1), ';');
    if (fields.size() != 6 || fields[0] != "A") continue;
    for (size_t i = 0; i + 1 < fields[2].size(); i += 2) out[fields[5]].push_back(fields[2].substr(i, 2));
  }
  return out;
}

class ServiceSecurityWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Logger::NewLogger(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    logger = std::move(*opened);
  }
  std::string logText() const { return ReadFile(logger->Path()).value_or(""); }

  testsupport::TempDir dir;
  std::unique_ptr<Logger> logger;
};

// A service of the test's own standing in for the tunnel client, its token on its command line.
TEST_F(ServiceSecurityWindows, OnlyTheSystemAndAdministratorsMayReadTheConfiguration) {
  const std::string name = "ElvoProbe" + std::to_string(::GetCurrentProcessId());
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (scm == nullptr) GTEST_SKIP() << "registering a service needs administrator rights";
  SC_HANDLE svc = ::CreateServiceW(scm, WideFromUTF8(name).c_str(), L"probe", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   L"\"C:\\probe\\cloudflared.exe\" tunnel run --token not-a-real-token", nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << WindowsErrorText(::GetLastError());
  struct remover {
    SC_HANDLE scm, svc;
    ~remover() {
      ::DeleteService(svc);
      ::CloseServiceHandle(svc);
      ::CloseServiceHandle(scm);
    }
  } cleanup{scm, svc};

  RestrictServiceConfigReaders(*logger, name);
  EXPECT_EQ(logText().find("[WARN]"), std::string::npos) << logText();

  std::vector<std::string> unshown;
  if (auto note = expectRestrictedKey(name); !note.empty()) unshown.push_back(note);

  const std::string service = serviceDescriptor(name);
  if (aceRights(service).empty()) {
    unshown.push_back("the service manager keeps no service descriptor (Wine reports \"" + service + "\")");
  }
  for (const auto& [who, granted] : aceRights(service)) {
    SCOPED_TRACE(who + " in " + service);
    const bool admin = who == "SY" || who == "BA";
    EXPECT_EQ(std::count(granted.begin(), granted.end(), "CC"), admin ? 1 : 0);
  }
  if (!unshown.empty()) GTEST_SKIP() << Join(unshown, "; ");
}

// After the tunnel client itself registers its service (the stand-in that the install proof uses),
// the registration is restricted before it returns.
TEST_F(ServiceSecurityWindows, TheTunnelClientsRegistrationIsRestrictedAtOnce) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (scm == nullptr) GTEST_SKIP() << "registering a service needs administrator rights";
  ::CloseServiceHandle(scm);
  Timing t = timing();
  t.servicePause = std::chrono::milliseconds(10);
  ScopedTiming scoped(t);
  const std::string exe = JoinPath(dir.path(), "cloudflared.exe");
  ASSERT_TRUE(::CopyFileW(WideFromUTF8(TUNNEL_CLIENT_STUB_EXE).c_str(), WideFromUTF8(exe).c_str(), FALSE));
  struct remover {
    Logger& logger;
    std::string exe;
    ~remover() { UninstallCloudflaredService(logger, exe); }
  } cleanup{*logger, exe};

  ASSERT_TRUE(InstallCloudflaredService(*logger, exe, "not-a-real-token"));
  const std::string unshown = expectRestrictedKey("cloudflared");
  EXPECT_EQ(logText().find("[WARN]"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("not-a-real-token"), std::string::npos) << "the token reached the log";
  if (!unshown.empty()) GTEST_SKIP() << unshown;
}

// Nothing to restrict: two warnings, and the caller carries on.
TEST_F(ServiceSecurityWindows, AMissingServiceOnlyWarns) {
  const std::string name = "ElvoNoSuchService" + std::to_string(::GetCurrentProcessId());
  RestrictServiceConfigReaders(*logger, name);
  const std::string log = logText();
  EXPECT_NE(log.find("[WARN] unable to restrict access to the " + name + " service configuration: open service " +
                     name + ": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] unable to restrict access to the " + name +
                     " service registry key: open registry key HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name +
                     ": "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace connector
