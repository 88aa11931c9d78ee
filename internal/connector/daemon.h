#pragma once

#include <string>

#include "internal/connector/error.h"

namespace connector {

// Daemon-mode entry: loads agent.json from the install root, applies the --api-base value and
// runs the daemon (foreground or under the service host) until it stops.
Status RunDaemonCommand(const std::string& installRoot, const std::string& apiBase);

}  // namespace connector
