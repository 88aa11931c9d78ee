// The Linux host's service manager is winsim's sc.exe, which keeps a service's descriptor as
// `sc sdset` gives it (and shows it with `sc sdshow`), as Windows' does. There is no registry here.

#include "internal/connector/command.h"
#include "internal/connector/service_security.h"

namespace connector {

const ServiceSecurityCalls& PlatformServiceSecurity() {
  static const ServiceSecurityCalls calls{
      [](const std::string& service, const std::string& sddl) -> Status {
        auto run = RunCaptured("sc.exe", {"sdset", service, sddl});
        if (!run) return Fail(Wrap("sc.exe failed", run.error()));
        if (!run->Succeeded()) return Fail(Wrap("sc.exe failed", ExitError(*run)));
        return Ok();
      },
      [](const std::string&, const std::string&) -> Status { return Ok(); },
  };
  return calls;
}

}  // namespace connector
