#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

// The tunnel client (Cloudflare's cloudflared) as a Windows service named "cloudflared".

inline constexpr const char* kCloudflaredServiceName = "cloudflared";
// The executable, in the bin folder of the install root.
inline constexpr const char* kCloudflaredExeName = "cloudflared.exe";
inline constexpr const char* kRedactedTunnelToken = "[REDACTED_TUNNEL_TOKEN]";

// Where the tunnel client executable comes from: one fixed release and its SHA-256.
struct CloudflaredRelease {
  std::string URL;
  std::string SHA256;
};

// The release pinned by the build settings.
CloudflaredRelease PinnedCloudflaredRelease();

// Streams url into destPath + ".tmp" while hashing it, accepts the file only when its SHA-256
// equals expectedSHA256 (hex, any letter case; an empty value never matches), and only then
// replaces destPath (rename retried up to five times with growing waits). A failed download never
// leaves a partial file at destPath. The install waits as long as the transfer takes (timeout 0);
// the daemon's watchdog passes a limit so that a stalled transfer cannot hold its worker forever,
// and its stop signal, which ends the transfer at once (the daemon's stop must not wait for it).
Status DownloadCloudflared(const std::string& url, const std::string& destPath, const std::string& expectedSHA256,
                           Logger& logger, std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                           std::stop_token stop = {});

// exePath service install <token>, logged with the token replaced by "[REDACTED_TUNNEL_TOKEN]";
// once registered, only the system and the administrators may read the service's configuration
// (a failure to restrict it is a WARN line, not an error).
Status InstallCloudflaredService(Logger& logger, const std::string& exePath, const std::string& tunnelToken);

// The tunnel client registers an event-log source of its own with its service, and refuses to
// register (deleting the service it has just created) while that source is still there. A source
// left by an earlier registration whose service is already gone (deleted by hand, or by a removal
// that did not finish) is removed here; while the service exists, its source is left alone.
// Failures are only logged: the registration that follows says what is wrong.
void RemoveLeftoverTunnelEventSource(Logger& logger);
inline constexpr const char* kTunnelEventSourceKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Cloudflared";

// sc.exe start cloudflared; a service that already runs counts as started.
Status StartCloudflaredService(Logger& logger);

// sc.exe stop cloudflared (outcome ignored), the fixed service pause, then a bounded wait until the
// service reports STOPPED (a service still stopping then is logged at WARN).
void StopCloudflaredService(Logger& logger);

// Stop (with its pause), then start; the start's result.
Status RestartCloudflaredService(Logger& logger);

// Stop, then exePath service uninstall (outcome ignored), then a bounded wait until the service
// manager no longer knows the service. A registration still there (marked for deletion) is the
// error; the executable stays either way.
Status RemoveCloudflaredService(Logger& logger, const std::string& exePath);
// The same, never failing: a lingering registration is logged at WARN.
void UninstallCloudflaredService(Logger& logger, const std::string& exePath);

// The service exists and runs; a failed query counts as not running. Logs nothing.
bool IsCloudflaredRunning();

}  // namespace connector
