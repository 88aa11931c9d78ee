#include "internal/connector/service_security.h"

namespace connector {

void RestrictServiceConfigReaders(Logger& logger, const std::string& service, const ServiceSecurityCalls& calls) {
  // The descriptor first: the service manager keeps a copy of it under the key, and writes it there
  // as the system account whatever the key's list says.
  if (auto st = calls.setServiceDescriptor(service, kRestrictedServiceSDDL); !st) {
    logger.Warn(fmt::format("unable to restrict access to the {} service configuration: {}", service,
                            st.error().message()));
  }
  if (auto st = calls.setServiceKeyDescriptor(service, kRestrictedServiceKeySDDL); !st) {
    logger.Warn(fmt::format("unable to restrict access to the {} service registry key: {}", service,
                            st.error().message()));
  }
}

}  // namespace connector
