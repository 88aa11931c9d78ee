#include "internal/connector/proxy.h"

namespace connector {

// A POSIX host keeps its proxy in the environment only, which ResolveProxy has already read.
Result<std::optional<SystemProxy>> systemProxyFor(const std::string&, ProxyScope) {
  return std::optional<SystemProxy>();
}

}  // namespace connector
