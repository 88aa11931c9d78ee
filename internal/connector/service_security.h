#pragma once

// Who may read a Windows service's configuration. The tunnel client keeps the tunnel token on its
// service's command line, which Windows lets every local user read (`sc qc`, WMI, the service's
// registry key); with the token anyone could run a connector of the office's tunnel. After each
// registration the program takes that read right back from everyone but the system and the
// administrators.

#include <functional>
#include <string>

#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

// The service's own descriptor: what Windows gives a new service, except that interactive and
// service users may no longer query its configuration (no CC); they may still ask for its state.
inline constexpr const char* kRestrictedServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCSWLOCRRC;;;IU)(A;;LCSWLOCRRC;;;SU)";
// The service's registry key and the keys below it: the system and the administrators only.
inline constexpr const char* kRestrictedServiceKeySDDL = "D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

// The two changes, by service name and descriptor text: the platform's own (the service manager
// and the registry on Windows; winsim's `sc.exe sdset` on the Linux host, which has no registry), or
// a recorder in tests.
struct ServiceSecurityCalls {
  std::function<Status(const std::string& service, const std::string& sddl)> setServiceDescriptor;
  std::function<Status(const std::string& service, const std::string& sddl)> setServiceKeyDescriptor;
};

const ServiceSecurityCalls& PlatformServiceSecurity();

// Restricts who may read the service's configuration. The service works either way, so a failure
// is a WARN line in the log, never an error.
void RestrictServiceConfigReaders(Logger& logger, const std::string& service,
                                  const ServiceSecurityCalls& calls = PlatformServiceSecurity());

}  // namespace connector
