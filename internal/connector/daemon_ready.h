#pragma once

// The install's last look at the daemon it started: the service manager accepting the start says
// nothing about a daemon that then cannot listen (its port taken) or cannot reach the cloud (it
// runs as the system account, behind the machine's proxy rather than the administrator's).

#include <cstdint>
#include <string>

#include "internal/connector/config.h"
#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

// Where the daemon log ends now: what the daemon about to start writes comes after it.
uint64_t DaemonLogEnd(const std::string& installRoot);

// Waits (timing().daemonReadyWait at most) until the daemon answers /mgmt/status on its management
// port with its token and reports that its first heartbeat reached the cloud. Fails at once when
// that heartbeat failed ("background service cannot reach the cloud: <its error>") or the service
// stopped, and when the wait is over; those say why with the last ERROR line the daemon logged
// after logOffset ("background service did not start: <line>"), or that it never answered.
Status WaitForDaemonReady(Logger& logger, const AgentConfig& cfg, uint64_t logOffset);

namespace detail {
// The message of the last ERROR or CRITICAL line of a log text; empty when there is none.
std::string lastErrorLine(std::string_view logText);
}  // namespace detail

}  // namespace connector
