// A service's descriptor through the service manager, and its registry key's access list.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "internal/connector/security_descriptor_windows.h"
#include "internal/connector/service_security.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

class scHandle {
 public:
  explicit scHandle(SC_HANDLE h) : h_(h) {}
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  ~scHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class keyHandle {
 public:
  keyHandle() = default;
  keyHandle(const keyHandle&) = delete;
  keyHandle& operator=(const keyHandle&) = delete;
  ~keyHandle() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

Error failure(std::string_view what, const std::string& name, DWORD code) {
  return Error(fmt::format("{} {}: {}", what, name, WindowsErrorText(code)));
}

Status setServiceDescriptor(const std::string& service, const std::string& sddl) {
  SecurityDescriptor sd(WideFromUTF8(sddl).c_str());
  if (sd.get() == nullptr) return Fail(failure("read security descriptor for service", service, sd.error()));
  scHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return Fail(failure("open service manager for", service, ::GetLastError()));
  scHandle svc(::OpenServiceW(manager.get(), WideFromUTF8(service).c_str(), READ_CONTROL | WRITE_DAC));
  if (svc.get() == nullptr) return Fail(failure("open service", service, ::GetLastError()));
  if (!::SetServiceObjectSecurity(svc.get(), DACL_SECURITY_INFORMATION, sd.get())) {
    return Fail(failure("set access rights of service", service, ::GetLastError()));
  }
  return Ok();
}

Status setServiceKeyDescriptor(const std::string& service, const std::string& sddl) {
  const std::string subKey = "SYSTEM\\CurrentControlSet\\Services\\" + service;
  const std::string keyName = "HKLM\\" + subKey;
  SecurityDescriptor sd(WideFromUTF8(sddl).c_str());
  if (sd.get() == nullptr) return Fail(failure("read security descriptor for key", keyName, sd.error()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  keyHandle key;
  const LONG rc =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, WideFromUTF8(subKey).c_str(), 0, READ_CONTROL | WRITE_DAC, key.out());
  if (rc != ERROR_SUCCESS) return Fail(failure("open registry key", keyName, static_cast<DWORD>(rc)));
  // The high-level call on purpose: the keys below (Parameters, Security, Enum) take the
  // inheritable entries too, so none of them stays readable by everyone.
  const DWORD set = ::SetSecurityInfo(key.get(), SE_REGISTRY_KEY,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) return Fail(failure("set access rights of registry key", keyName, set));
  return Ok();
}

}  // namespace

const ServiceSecurityCalls& PlatformServiceSecurity() {
  static const ServiceSecurityCalls calls{setServiceDescriptor, setServiceKeyDescriptor};
  return calls;
}

}  // namespace connector
