#include "internal/connector/uninstall.h"

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/install.h"
#include "internal/connector/log.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"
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

bool isPinnedTunnelClient(const std::string& exePath, const CloudflaredRelease& release) {
  if (IsBlank(release.SHA256)) return false;
  auto digest = FileSha256Hex(exePath);
  return digest && EqualFoldASCII(*digest, TrimSpace(release.SHA256));
}

Status runUninstall(const std::string& installRoot, const CloudflaredRelease& tunnelClient, bool hadTunnelClient,
                    const std::vector<std::string>& prepared, uninstallSteps& steps, Logger& log) {
  log.Info("starting ElvoDental Connect uninstall");
  for (const std::string& note : prepared) log.Warn(note);

  steps.running("stop_daemon", "Stopping background service\u2026", 10);
  UninstallDaemonService(log);
  steps.done("stop_daemon", "Stopped background service", 25);

  steps.running("stop_service", "Stopping secure connection\u2026", 35);
  // Without its executable in our bin folder the tunnel client's registration may be another
  // program's: it is left alone. (One that stood there before the tree was made safe counts, even
  // when it was moved aside as someone else's.)
  const std::string exePath = JoinPath(installRoot, "bin", kCloudflaredExeName);
  if (hadTunnelClient) {
    if (FileExists(exePath) && isPinnedTunnelClient(exePath, tunnelClient)) {
      // The release we pinned, in a folder only administrators write: it removes itself.
      UninstallCloudflaredService(log, exePath);
    } else {
      // Any other file is never run with these rights: the service manager removes the service.
      log.Warn("the tunnel client in " + ParentDir(exePath) +
               " is not the pinned release; removing its service through the service manager");
      StopCloudflaredService(log);
      if (auto st = DeleteWindowsService(log, kCloudflaredServiceName); !st) log.Warn(st.error().message());
    }
  }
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

Status UninstallConnector(const std::string& installRoot, const ProgressFunc& progress,
                          const CloudflaredRelease& tunnelClient) {
  if (auto st = CheckInstallRoot(installRoot); !st) return st;
  // The tree gets the same look as before an install, before anything of it is opened, run or
  // removed: whatever someone else put there (a program in bin, a link in place of logs) is moved
  // aside, and from then on only administrators can change what the uninstall works on.
  const std::string exePath = JoinPath(installRoot, "bin", kCloudflaredExeName);
  const bool hadTunnelClient = FileExists(exePath) || DirExists(exePath);
  auto prepared = PrepareInstallRoot(installRoot);
  if (!prepared) return Fail(prepared.error());
  auto opened = Logger::NewLogger(installRoot);
  if (!opened) return Fail(opened.error());
  // Closed on every way out by its owner.
  Logger& log = **opened;
  uninstallSteps steps{progress};
  std::string unexpected;
  try {
    return runUninstall(installRoot, tunnelClient, hadTunnelClient, *prepared, steps, log);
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
