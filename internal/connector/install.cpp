#include "internal/connector/install.h"

#include <filesystem>

#include <exception>
#include <optional>
#include <vector>

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/config.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/daemon_ready.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/harvest.h"
#include "internal/connector/log.h"
#include "internal/connector/provision.h"
#include "internal/connector/repair.h"
#include "internal/connector/resolve.h"
#include "internal/connector/strings.h"
#include "internal/connector/uninstall_entry.h"

namespace connector {
namespace {

// One step of the install as the window shows it: its key, its text and its three percents.
struct installStep {
  const char* key;
  const char* message;
  int running;
  int done;
  int error;
};

constexpr installStep kPreflight{"preflight", "Getting ready\u2026", 2, 5, 5};
constexpr installStep kResolve{"resolve", "Verifying setup code\u2026", 7, 13, 13};
constexpr installStep kCustomerKeyCheck{"customer_key_check", "Checking your account\u2026", 15, 18, 18};
// A harvest failure never fails the install; 22 serves only an unexpected exception.
constexpr installStep kHarvest{"harvest", "Connecting to your office\u2026", 19, 22, 22};
constexpr installStep kDownload{"download", "Downloading secure tunnel\u2026", 24, 35, 30};
constexpr installStep kServiceInstall{"service_install", "Setting up secure connection\u2026", 37, 50, 45};
constexpr installStep kServiceStart{"service_start", "Starting secure connection\u2026", 52, 60, 55};
constexpr installStep kActivate{"activate", "Activating your account\u2026", 62, 70, 65};
constexpr installStep kManagedBinary{"install_managed_binary", "Installing background service\u2026", 72, 78, 76};
constexpr installStep kSaveConfig{"save_config", "Installing background service\u2026", 80, 84, 83};
constexpr int kSaveConfigMissingOrganizationPercent = 82;
constexpr installStep kDaemonInstall{"daemon_install", "Installing background service\u2026", 86, 92, 90};
constexpr installStep kDaemonStart{"daemon_start", "Starting background service\u2026", 94, 97, 96};

// Sends the step events and remembers the step under way, so that even an unexpected exception
// ends the events with that step's error.
class stepReporter {
 public:
  explicit stepReporter(const ProgressFunc& progress) : progress_(progress) {}
  // Also writes each event to the log (when asked for), with the setup code masked in it.
  stepReporter(const ProgressFunc& progress, Logger* log, std::string code)
      : progress_(progress), log_(log), code_(std::move(code)) {}

  void running(const installStep& s) {
    current_ = &s;
    send(s.key, "running", s.message, s.running);
  }
  void done(const installStep& s) { send(s.key, "done", s.message, s.done); }
  std::unexpected<Error> fail(const installStep& s, const Error& err, int percent) {
    send(s.key, "error", err.message(), percent);
    return Fail(err);
  }
  std::unexpected<Error> fail(const installStep& s, const Error& err) { return fail(s, err, s.error); }
  void complete() { send("complete", "done", "Connected", 100); }

  const installStep* current() const { return current_; }

 private:
  void send(std::string step, std::string status, std::string message, int percent) {
    if (log_ != nullptr) {
      const std::string line = RedactSecret(ProgressLine(ProgressEvent{step, status, message, percent}), code_);
      if (status == "error") {
        log_->Error(line);
      } else {
        log_->Info(line);
      }
    }
    emit(progress_, std::move(step), std::move(status), std::move(message), percent);
  }

  const ProgressFunc& progress_;
  Logger* log_ = nullptr;
  std::string code_;
  const installStep* current_ = nullptr;
};

// Removes the Windows services a failed install registered. Armed once the tunnel client's service
// is registered, disarmed once the background service has started; it runs on every way out of
// the install (including an exception) and before the run log closes, because it is declared
// after the log. Files stay: the downloaded tunnel client, the managed copy and agent.json.
class rollbackGuard {
 public:
  rollbackGuard(Logger& logger, std::string exePath) : logger_(logger), exePath_(std::move(exePath)) {}
  rollbackGuard(const rollbackGuard&) = delete;
  rollbackGuard& operator=(const rollbackGuard&) = delete;
  ~rollbackGuard() {
    if (!armed) return;
    try {
      logger_.Error("rolling back partial install");
      if (daemonServiceRegistered) UninstallDaemonService(logger_);
      UninstallCloudflaredService(logger_, exePath_);
    } catch (...) {
      // Nothing may escape a destructor; what was run is in the log.
    }
  }

  bool armed = false;
  bool daemonServiceRegistered = false;

 private:
  Logger& logger_;
  std::string exePath_;
};

// The background service of an earlier install. While it runs it fights a reinstall: its watchdog
// restarts the tunnel client the install has just stopped, or downloads a "missing" tunnel client
// into the file the install is writing. It is stopped before the install touches the tunnel client,
// and started again should the install fail before its registration is replaced. Declared before
// the rollback guard, so that it runs after it.
class earlierDaemon {
 public:
  explicit earlierDaemon(Logger& logger) : logger_(logger) {}
  earlierDaemon(const earlierDaemon&) = delete;
  earlierDaemon& operator=(const earlierDaemon&) = delete;
  ~earlierDaemon() {
    if (!stopped_) return;
    try {
      logger_.Info("starting the background service of the earlier install again");
      if (auto st = StartDaemonService(logger_); !st) logger_.Warn(st.error().message());
    } catch (...) {
      // Nothing may escape a destructor; what was run is in the log.
    }
  }

  void stopIfRunning() {
    auto state = QueryWindowsServiceState(kDaemonServiceName);
    if (!state || !*state || **state == WindowsServiceState::Stopped) return;
    stopped_ = true;
    if (auto st = StopWindowsService(logger_, kDaemonServiceName); !st) logger_.Warn(st.error().message());
  }
  // Its registration is about to be replaced: from here on there is nothing to start again.
  void replaced() { stopped_ = false; }

 private:
  Logger& logger_;
  bool stopped_ = false;
};

// Where the managed copy comes from: the running program, or a file the caller named.
Result<std::string> placeManagedBinary(const std::string& installRoot, const std::string* sourceExecutable) {
  if (sourceExecutable == nullptr) return installManagedBinary(installRoot);
  return installManagedBinaryFrom(*sourceExecutable, installRoot);
}

// Everything after the run log is open.
Result<InstallResult> runInstall(const InstallOptions& o, stepReporter& steps, Logger& log, earlierDaemon& earlier,
                                 std::optional<rollbackGuard>& guard, const std::string* sourceExecutable,
                                 const std::vector<std::string>& movedAside) {
  log.Info("starting ElvoDental Connect install");
  for (const std::string& line : movedAside) log.Info(line);
  steps.running(kPreflight);
  auto [report, checked] = RunPreflight(log);
  if (!checked) return steps.fail(kPreflight, checked.error());
  if (!HasStableAPIService(report) && o.RepairAPIService) {
    log.Info("stable EHR API service is not ready; attempting repair");
    if (auto repaired = RepairOpenDentalAPIService(log); !repaired) {
      log.Error("EHR API service repair failed: " + repaired.error().message());
    }
    auto [again, rechecked] = RunPreflight(log);
    if (!rechecked) return steps.fail(kPreflight, rechecked.error());
    report = std::move(again);
  }
  auto port = ChooseInstallPort(o.AllowLocalAPIFallback, report);
  if (!port) return steps.fail(kPreflight, port.error());
  if (*port == kLocalAPIPort) {
    log.Info("continuing with local EHR API on port 30222 because local API fallback was allowed");
  }
  steps.done(kPreflight);

  steps.running(kResolve);
  auto resolution = ResolveSetup(o.APIBase, o.Code);
  if (!resolution) return steps.fail(kResolve, resolution.error());
  log.Info("resolved setup for practice: " + resolution->PracticeName);
  log.Info(fmt::format("detected EHR on localhost:{}", *port));
  steps.done(kResolve);

  steps.running(kCustomerKeyCheck);
  auto key = FetchCustomerKeyForInstall(o.APIBase, o.Code, resolution->ActivationToken, nullptr, &log);
  if (!key) return steps.fail(kCustomerKeyCheck, key.error());
  if (key->Status == "unprovisioned") {
    // Nothing on the machine has been changed yet, and nothing will be.
    steps.done(kCustomerKeyCheck);
    log.Info("install halted before Windows changes \u2014 practice is unprovisioned");
    InstallResult halted;
    halted.PracticeName = resolution->PracticeName;
    halted.ActivationToken = resolution->ActivationToken;
    halted.Unprovisioned = true;
    return halted;
  }
  steps.done(kCustomerKeyCheck);

  steps.running(kHarvest);
  std::optional<OpenDentalMetadata> metadata;
  if (auto harvested = HarvestOpenDentalMetadata(&log, report); !harvested) {
    // The cloud can do without these details; the install goes on without them.
    log.Warn("EHR metadata harvest failed: " + harvested.error().message());
  } else {
    metadata = std::move(*harvested);
    if (!metadata->RegistrationKey.empty()) log.Info("EHR registration key harvested");
    if (!metadata->PracticeTitle.empty()) log.Info("EHR practice title: " + metadata->PracticeTitle);
  }
  steps.done(kHarvest);

  steps.running(kDownload);
  const std::string exePath = JoinPath(o.InstallRoot, "bin", "cloudflared.exe");
  earlier.stopIfRunning();
  // A tunnel client left running by an earlier install would hold the file we replace.
  StopCloudflaredService(log);
  if (auto st = DownloadCloudflared(o.CloudflaredURL, exePath, o.CloudflaredSHA256, log); !st) {
    return steps.fail(kDownload, st.error());
  }
  steps.done(kDownload);

  guard.emplace(log, exePath);

  steps.running(kServiceInstall);
  // An earlier registration that stays marked for deletion would refuse the new one.
  if (auto st = RemoveCloudflaredService(log, exePath); !st) return steps.fail(kServiceInstall, st.error());
  // What the tunnel client itself would trip over: its event-log source outliving its service.
  RemoveLeftoverTunnelEventSource(log);
  if (auto st = InstallCloudflaredService(log, exePath, resolution->Token); !st) {
    return steps.fail(kServiceInstall, st.error());
  }
  guard->armed = true;
  steps.done(kServiceInstall);

  steps.running(kServiceStart);
  if (auto st = StartCloudflaredService(log); !st) return steps.fail(kServiceStart, st.error());
  steps.done(kServiceStart);

  steps.running(kActivate);
  auto activation = ActivateSetup(o.APIBase, o.Code, resolution->ActivationToken, *port, kDefaultManagementPort,
                                  metadata ? &*metadata : nullptr);
  if (!activation) return steps.fail(kActivate, activation.error());
  steps.done(kActivate);

  steps.running(kManagedBinary);
  auto binaryPath = placeManagedBinary(o.InstallRoot, sourceExecutable);
  if (!binaryPath) return steps.fail(kManagedBinary, binaryPath.error());
  steps.done(kManagedBinary);

  steps.running(kSaveConfig);
  AgentConfig cfg;
  cfg.Code = o.Code;
  cfg.OrganizationID = TrimSpace(resolution->OrganizationID);
  cfg.PracticeName = resolution->PracticeName;
  cfg.APIBase = TrimRightChar(o.APIBase, '/');
  cfg.ManagementToken = TrimSpace(activation->ManagementToken);
  cfg.ManagementPort = static_cast<int>(activation->ManagementPort);
  cfg.TunnelHostname = TrimSpace(resolution->TunnelHostname);
  cfg.TargetPort = *port;
  cfg.BinaryPath = *binaryPath;
  if (cfg.OrganizationID.empty()) {
    return steps.fail(kSaveConfig, Error("setup response did not include organizationId"),
                      kSaveConfigMissingOrganizationPercent);
  }
  if (cfg.ManagementPort == 0) cfg.ManagementPort = kDefaultManagementPort;
  if (auto st = SaveAgentConfig(o.InstallRoot, &cfg); !st) return steps.fail(kSaveConfig, st.error());
  steps.done(kSaveConfig);

  steps.running(kDaemonInstall);
  earlier.replaced();
  UninstallDaemonService(log);
  // cfg now carries the install root and API base the service's command line is made of.
  if (auto st = InstallDaemonService(log, *binaryPath, cfg); !st) return steps.fail(kDaemonInstall, st.error());
  guard->daemonServiceRegistered = true;
  steps.done(kDaemonInstall);

  steps.running(kDaemonStart);
  const uint64_t daemonLogStart = DaemonLogEnd(o.InstallRoot);
  if (auto st = StartDaemonService(log); !st) return steps.fail(kDaemonStart, st.error());
  // An accepted start is not yet a working daemon: it must serve on its port and reach the cloud.
  if (auto st = WaitForDaemonReady(log, cfg, daemonLogStart); !st) return steps.fail(kDaemonStart, st.error());
  steps.done(kDaemonStart);
  // What Settings lists and uninstalls, and what management tools detect the install by.
  RecordUninstallEntry(log, o.InstallRoot, *binaryPath);

  guard->armed = false;
  steps.complete();
  log.Info("ElvoDental Connect install completed successfully");

  InstallResult result;
  result.PracticeName = resolution->PracticeName;
  result.CustomerKey = key->CustomerKey;
  result.CustomerKeyLast4 = key->CustomerKeyLast4;
  result.NeedsPaste = key->Status != "assigned";
  result.Unprovisioned = false;
  result.ActivationToken = resolution->ActivationToken;
  return result;
}

Result<InstallResult> installConnector(const InstallOptions& o, const ProgressFunc& progress,
                                       const std::string* sourceExecutable) {
  if (o.Code.empty()) return Fail("setup code is required");
  if (auto st = CheckInstallRoot(o.InstallRoot); !st) return Fail(st.error());
  // Before anything lands in it: the services run from here as the system account, and anything
  // someone else put at our names is moved aside (the lines say so once the run log is open).
  auto movedAside = PrepareInstallRoot(o.InstallRoot);
  if (!movedAside) return Fail(movedAside.error());
  auto log = Logger::NewLogger(o.InstallRoot);
  if (!log) return Fail(log.error());

  stepReporter steps(progress, o.LogProgress ? log->get() : nullptr, o.Code);
  // Declared after the log, so that they run before the log closes; the earlier daemon starts
  // again only after the rollback has run.
  earlierDaemon earlier(**log);
  std::optional<rollbackGuard> guard;
  std::string unexpected;
  try {
    return runInstall(o, steps, **log, earlier, guard, sourceExecutable, *movedAside);
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown exception";
  }
  // A library or the progress callback threw: fail the step under way like any other failure.
  Error err("install failed unexpectedly: " + unexpected);
  if (const installStep* s = steps.current(); s != nullptr) {
    try {
      (void)steps.fail(*s, err);
    } catch (...) {
      // The callback threw again; the error is still returned.
    }
  }
  return Fail(err);
}

}  // namespace

Json ToJson(const InstallResult& r) {
  Json j = Json::object();
  j["practiceName"] = r.PracticeName;
  j["customerKey"] = r.CustomerKey;
  j["customerKeyLast4"] = r.CustomerKeyLast4;
  j["needsPaste"] = r.NeedsPaste;
  j["unprovisioned"] = r.Unprovisioned;
  return j;
}

Result<int> ChooseInstallPort(bool allowLocalAPIFallback, const PreflightReport& report) {
  if (HasStableAPIService(report)) return kStableAPIPort;
  if (HasOnlyLocalAPI(report) && allowLocalAPIFallback) return kLocalAPIPort;
  if (!HasOnlyLocalAPI(report)) return Fail("EHR API was not detected on port 30223 or 30222");
  return Fail(
      "only the fragile local EHR API on port 30222 is available; install the EHR API service or allow local API "
      "fallback");
}

Status CheckInstallRoot(const std::string& installRoot) {
  if (installRoot.empty()) return Fail("install root is required");
  if (!std::filesystem::path(installRoot).is_absolute()) return Fail("install root must be an absolute path");
  return Ok();
}

Result<InstallResult> InstallConnector(const InstallOptions& options, const ProgressFunc& progress) {
  return installConnector(options, progress, nullptr);
}

Result<InstallResult> installConnectorFrom(const InstallOptions& options, const ProgressFunc& progress,
                                           const std::string& sourceExecutable) {
  return installConnector(options, progress, &sourceExecutable);
}

}  // namespace connector
