#include "internal/connector/uninstall.h"

#include "internal/connector/cloudflared.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/log.h"

namespace connector {

Status UninstallConnector(const std::string& installRoot, const ProgressFunc& progress) {
  auto opened = Logger::NewLogger(installRoot);
  if (!opened) return Fail(opened.error());
  // Closed on every way out by its owner.
  Logger& log = **opened;
  log.Info("starting ElvoDental Connect uninstall");

  emit(progress, "stop_daemon", "running", "Stopping background service\u2026", 10);
  UninstallDaemonService(log);
  emit(progress, "stop_daemon", "done", "Stopped background service", 25);

  emit(progress, "stop_service", "running", "Stopping secure connection\u2026", 35);
  // Without its executable there is nothing that could remove the tunnel client's registration.
  const std::string exePath = JoinPath(installRoot, "bin", "cloudflared.exe");
  if (FileExists(exePath) || DirExists(exePath)) UninstallCloudflaredService(log, exePath);
  emit(progress, "stop_service", "done", "Stopped secure connection", 60);

  emit(progress, "remove_files", "running", "Removing files\u2026", 70);
  if (auto st = RemoveAll(JoinPath(installRoot, "bin")); !st) {
    // config stays: agent.json still describes what is left.
    emit(progress, "remove_files", "error", st.error().message(), 70);
    return st;
  }
  if (auto st = RemoveAll(JoinPath(installRoot, "config")); !st) {
    log.Warn("could not remove config directory: " + st.error().message());
  }
  emit(progress, "remove_files", "done", "Files removed", 90);
  emit(progress, "complete", "done", "Uninstalled", 100);

  log.Info("ElvoDental Connect uninstall completed");
  return Ok();
}

}  // namespace connector
