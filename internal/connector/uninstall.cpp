#include "internal/connector/uninstall.h"

#include "internal/connector/cloudflared.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/log.h"
#include "internal/connector/event_log.h"
#include "internal/connector/uninstall_entry.h"

namespace connector {

namespace {

// Reports the steps and remembers the one under way, so that an exception can end it.
struct uninstallSteps {
  const ProgressFunc& progress;
  std::string current;
  int currentPercent = 0;

  void running(const std::string& step, const std::string& message, int percent) {
    current = step;
    currentPercent = percent;
    emit(progress, step, "running", message, percent);
  }
  void done(const std::string& step, const std::string& message, int percent) {
    emit(progress, step, "done", message, percent);
    current.clear();
  }
};

Status runUninstall(const std::string& installRoot, uninstallSteps& steps, Logger& log) {
  log.Info("starting ElvoDental Connect uninstall");

  steps.running("stop_daemon", "Stopping background service\u2026", 10);
  UninstallDaemonService(log);
  steps.done("stop_daemon", "Stopped background service", 25);

  steps.running("stop_service", "Stopping secure connection\u2026", 35);
  // Without its executable there is nothing that could remove the tunnel client's registration.
  const std::string exePath = JoinPath(installRoot, "bin", "cloudflared.exe");
  if (FileExists(exePath) || DirExists(exePath)) UninstallCloudflaredService(log, exePath);
  steps.done("stop_service", "Stopped secure connection", 60);

  steps.running("remove_files", "Removing files\u2026", 70);
  // A program whose service has just stopped, or a scanner looking at it, holds its file a moment.
  const std::string bin = JoinPath(installRoot, "bin");
  if (auto st = RetryFileOperation([&] { return RemoveAll(bin); }); !st) {
    // config stays: agent.json still describes what is left.
    steps.current.clear();
    emit(steps.progress, "remove_files", "error", st.error().message(), 70);
    return st;
  }
  if (auto st = RemoveAll(JoinPath(installRoot, "config")); !st) {
    log.Warn("could not remove config directory: " + st.error().message());
  }
  ForgetUninstallEntry(log);
  if (auto st = UnregisterEventLogSource(); !st) log.Warn(st.error().message());
  steps.done("remove_files", "Files removed", 90);
  emit(steps.progress, "complete", "done", "Uninstalled", 100);

  log.Info("ElvoDental Connect uninstall completed");
  return Ok();
}

}  // namespace

Status UninstallConnector(const std::string& installRoot, const ProgressFunc& progress) {
  if (auto st = CheckInstallRoot(installRoot); !st) return st;
  auto opened = Logger::NewLogger(installRoot);
  if (!opened) return Fail(opened.error());
  // Closed on every way out by its owner.
  Logger& log = **opened;
  uninstallSteps steps{progress};
  std::string unexpected;
  try {
    return runUninstall(installRoot, steps, log);
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown exception";
  }
  // A library or the progress callback threw: end the step under way like any other failure.
  Error err("uninstall failed unexpectedly: " + unexpected);
  log.Error(err.message());
  if (!steps.current.empty()) {
    try {
      emit(progress, steps.current, "error", err.message(), steps.currentPercent);
    } catch (...) {
      // The callback threw again; the error is still returned.
    }
  }
  return Fail(err);
}

}  // namespace connector
