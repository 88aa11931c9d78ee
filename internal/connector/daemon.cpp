#include "internal/connector/daemon.h"

namespace connector {

// Placeholder until the daemon runtime lands.
Status RunDaemonCommand(const std::string&, const std::string&) {
  return Fail("daemon runtime is not built yet");
}

}  // namespace connector
