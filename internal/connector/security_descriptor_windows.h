// A Windows security descriptor made from its text (SDDL), freed with it.
#pragma once

#include <windows.h>
#include <sddl.h>

namespace connector {

class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const wchar_t* sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr)) {
      sd_ = nullptr;
      error_ = ::GetLastError();
    }
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  // Null when the text could not be read; error() tells why.
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  DWORD error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace connector
