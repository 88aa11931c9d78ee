#pragma once

// The program's own managed copy under the install root and its registration as the Windows
// service ElvoDentalConnect. Only sc.exe and the file system are touched, so this file is the same
// on every platform; the one OS question (where the running program is) lives in self_exe.

#include <string>

#include "internal/connector/config.h"
#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

inline constexpr const char* kDaemonServiceDisplayName = "ElvoDental Connect";
inline constexpr const char* kDaemonServiceDescription = "ElvoDental Connect management daemon";
// Started after the automatic services at boot: by then the tunnel client and the EHR's API service
// have had their time to come up, and the watchdog's first pass finds them settled rather than
// starting. A start asked for by hand (the install, the update script) is not delayed.
inline constexpr const char* kDaemonServiceStartType = "delayed-auto";
inline constexpr const char* kDaemonServiceFailureReset = "3600";
inline constexpr const char* kDaemonServiceFailureActions = "restart/5000/restart/30000/restart/60000";

// install root/bin/elvoconnect.exe
std::string ManagedBinaryPath(const std::string& installRoot);

// Makes sure the managed copy exists and returns its path: copies the running program (its path
// from the OS) into the install root, unless it already runs from there.
[[nodiscard]] Result<std::string> installManagedBinary(const std::string& installRoot);

// The same with the source named by the caller. The program always goes through the form above;
// this one lets a test driver install a built executable as the managed copy.
[[nodiscard]] Result<std::string> installManagedBinaryFrom(const std::string& sourcePath, const std::string& installRoot);

// The service's command line: "<binary>" daemon --install-root "<root>" --api-base "<base>".
// The values go between double quotes as they are, with two guards so that each still reaches the
// daemon as exactly one argument: a value holding a double quote is refused (nothing could keep it
// from ending the quoted part early), and backslashes at the end of the root or base are doubled
// (otherwise the last one would turn the closing quote into a literal one).
[[nodiscard]] Result<std::string> DaemonServiceCommandLine(const std::string& binaryPath, const std::string& installRoot,
                                             const std::string& apiBase);

// (Re)registers ElvoDentalConnect: stop an old registration (failure only logged), the service
// pause, a bounded wait for it to report STOPPED, delete it (failure only logged) and wait
// (bounded) until it is gone; then create (a failure is returned; an old registration still marked
// for deletion fails with the error that says what holds it), then description, recovery actions
// and failure flag (failures logged as WARN). Reads InstallRoot and APIBase from cfg, so cfg must
// have gone through SaveAgentConfig. Leaves the service stopped.
[[nodiscard]] Status InstallDaemonService(Logger& logger, const std::string& binaryPath, const AgentConfig& cfg);

// sc.exe start ElvoDentalConnect; a service that already runs counts as started.
[[nodiscard]] Status StartDaemonService(Logger& logger);

// Stop, the service pause, the wait for STOPPED, delete and the wait until it is gone; failures
// (and a service that does not stop or go in time) are only logged.
void UninstallDaemonService(Logger& logger);

}  // namespace connector
