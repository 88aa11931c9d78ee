#include "internal/connector/cloudflared.h"

#include <optional>

#include "build_config.h"
#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/http_client.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/service_security.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"

namespace connector {

CloudflaredRelease PinnedCloudflaredRelease() { return {build::kCloudflaredURL, build::kCloudflaredSHA256}; }

Status DownloadCloudflared(const std::string& url, const std::string& destPath, const std::string& expectedSHA256,
                           Logger& logger, std::chrono::milliseconds timeout, std::stop_token stop) {
  if (auto st = MkdirAll(ParentDir(destPath), 0755); !st) return st;
  const std::string tmpPath = destPath + ".tmp";

  // The temporary file is created only once the final status is known to be a success, so a
  // refused download leaves nothing behind.
  std::optional<File> tmp;
  // Hashed while it streams, so the file is never read back.
  Sha256 digest;
  HttpClient client(timeout);
  auto onStatus = [&](long status) -> Status {
    if (status >= 300) return Failf("cloudflared download failed with status {}", status);
    // Mode 0666 on Windows; the Linux host also needs the execute bits to run the tunnel client.
    auto file = File::Open(tmpPath, File::kRead | File::kWrite | File::kCreate | File::kTruncate, ProgramFileMode());
    if (!file) return Fail(file.error());
    tmp.emplace(std::move(*file));
    return Ok();
  };
  auto sink = [&](std::string_view chunk) -> Status {
    if (auto st = tmp->WriteAll(chunk); !st) return st;
    return digest.Update(chunk);
  };
  auto fetched = client.GetStream(url, onStatus, sink, stop);
  if (!fetched) {
    if (tmp) (void)tmp->Close();
    return Fail(fetched.error());
  }
  if (!tmp) {
    // No status callback (nothing was received): treat like the status check would.
    if (*fetched >= 300) return Failf("cloudflared download failed with status {}", *fetched);
    return Fail("cloudflared download returned no response");
  }
  if (auto st = tmp->Close(); !st) return st;

  auto got = digest.HexDigest();
  if (!got) return Fail(got.error());
  if (expectedSHA256.empty() || !EqualFoldASCII(*got, expectedSHA256)) {
    return Failf("cloudflared sha256 mismatch: expected {} got {}", expectedSHA256, *got);
  }
  logger.Info("cloudflared sha256: " + *got);

  // Only a verified file replaces the old executable; the old one may be absent. A running copy or
  // a virus scanner can hold either file for a moment on Windows.
  (void)RemoveFile(destPath);
  return RenameFileWithRetry(tmpPath, destPath);
}

Status InstallCloudflaredService(Logger& logger, const std::string& exePath, const std::string& tunnelToken) {
  if (auto st = RunCommandWithDisplayArgs(logger, exePath, {"service", "install", tunnelToken},
                                          std::vector<std::string>{"service", "install", kRedactedTunnelToken});
      !st) {
    return st;
  }
  // The token now stands on the service's command line, which Windows lets every user read.
  RestrictServiceConfigReaders(logger, kCloudflaredServiceName);
  return Ok();
}

void RemoveLeftoverTunnelEventSource(Logger& logger) {
  auto state = QueryWindowsServiceState(kCloudflaredServiceName);
  if (!state) {
    logger.Warn("cannot tell whether the cloudflared service exists: " + state.error().message());
    return;
  }
  if (*state) return;  // registered: the source is its own
  auto run = RunCaptured("reg.exe", {"query", kTunnelEventSourceKey});
  if (!run || !run->Succeeded()) return;  // no leftover
  logger.Info("removing the event-log source left by an earlier cloudflared registration");
  (void)RunCommand(logger, "reg.exe", {"delete", kTunnelEventSourceKey, "/f"});
}

Status StartCloudflaredService(Logger& logger) {
  // Logs "running command: sc.exe start cloudflared" and, for a running service,
  // "cloudflared service is already running".
  return startNamedWindowsService(logger, kCloudflaredServiceName);
}

void StopCloudflaredService(Logger& logger) {
  // Until its process has ended the tunnel client holds its executable, and a start would be
  // refused as "already running": wait for STOPPED after the pause.
  if (auto st = StopWindowsService(logger, kCloudflaredServiceName); !st) logger.Warn(st.error().message());
}

Status RestartCloudflaredService(Logger& logger) {
  StopCloudflaredService(logger);
  return StartCloudflaredService(logger);
}

Status RemoveCloudflaredService(Logger& logger, const std::string& exePath) {
  StopCloudflaredService(logger);
  (void)RunCommand(logger, exePath, {"service", "uninstall"});
  // A registration that lingers (marked for deletion) would make the next "service install" fail.
  return WaitForServiceDeleted(logger, kCloudflaredServiceName);
}

void UninstallCloudflaredService(Logger& logger, const std::string& exePath) {
  if (auto st = RemoveCloudflaredService(logger, exePath); !st) logger.Warn(st.error().message());
}

bool IsCloudflaredRunning() {
  auto [status, queried] = QueryWindowsService(kCloudflaredServiceName);
  return queried && status.Exists && status.Running;
}

}  // namespace connector
