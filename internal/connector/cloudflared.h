#pragma once

#include <string>

#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

// The tunnel client (Cloudflare's cloudflared) as a Windows service named "cloudflared".

inline constexpr const char* kCloudflaredServiceName = "cloudflared";
inline constexpr const char* kRedactedTunnelToken = "[REDACTED_TUNNEL_TOKEN]";

// Streams url into destPath + ".tmp" while hashing it, accepts the file only when its SHA-256
// equals expectedSHA256 (hex, any letter case; an empty value never matches), and only then
// replaces destPath (rename retried up to five times with growing waits). A failed download never
// leaves a partial file at destPath.
Status DownloadCloudflared(const std::string& url, const std::string& destPath, const std::string& expectedSHA256,
                           Logger& logger);

// exePath service install <token>, logged with the token replaced by "[REDACTED_TUNNEL_TOKEN]".
Status InstallCloudflaredService(Logger& logger, const std::string& exePath, const std::string& tunnelToken);

// sc.exe start cloudflared; a service that already runs counts as started.
Status StartCloudflaredService(Logger& logger);

// sc.exe stop cloudflared (outcome ignored), then the fixed service pause.
void StopCloudflaredService(Logger& logger);

// Stop (with its pause), then start; the start's result.
Status RestartCloudflaredService(Logger& logger);

// Stop, then exePath service uninstall (outcome ignored). The executable stays.
void UninstallCloudflaredService(Logger& logger, const std::string& exePath);

// The service exists and runs; a failed query counts as not running. Logs nothing.
bool IsCloudflaredRunning();

}  // namespace connector
