#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "internal/connector/config.h"
#include "internal/connector/error.h"

namespace connector {


// Daemon-mode entry: loads agent.json from the install root, applies the --api-base value and
// runs the daemon (in the foreground, or under the Windows service host when started by it) until
// it stops.
Status RunDaemonCommand(const std::string& installRoot, const std::string& apiBase);

// A non-blank --api-base value, with every trailing "/" removed, replaces the file's apiBase.
void applyAPIBaseFlag(AgentConfig& cfg, const std::string& apiBase);

// Runs the daemon until an interrupt or termination request arrives (daemon_posix.cpp /
// daemon_windows.cpp). Further requests after the first change nothing; the handlers are removed
// when the run has returned.
Status RunDaemonForeground(const AgentConfig& cfg);

// One daemon run: opens the daemon log, creates the shared state and the workers, records the
// start, waits until `stop` fires or the management server fails, shuts the server down (10 s
// limit) and records the stop. The run keeps its own copy of the configuration, shared by every
// worker; all workers have ended when it returns. onListening (may be empty) is called once the
// management API listens: the service reports RUNNING only then.
Status runDaemonContext(std::stop_token stop, const AgentConfig& cfg,
                        const std::function<void()>& onListening = {});

// ---- the Windows service host (platform files) ------------------------------------------------

// Hands the process to the service dispatcher under kDaemonServiceName. A process the Service
// Control Manager started runs as the service and this returns true once the service has stopped;
// any other process is turned away at once by the dispatcher itself
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), and this returns false without having run anything.
// Other dispatcher failures are errors. Never a service on the Linux host.
Result<bool> runServiceDispatcher(const AgentConfig& cfg);

}  // namespace connector
