#include "internal/connector/daemon.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/connector/daemon_state.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/event_log.h"
#include "internal/connector/heartbeat.h"
#include "internal/connector/log.h"
#include "internal/connector/path_confine.h"
#include "internal/connector/proxy.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/server.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/updater.h"
#include "internal/connector/watchdog.h"

namespace connector {
namespace {

// Holds the management server's one result; putting never blocks, whoever waits or not.
class resultSlot {
 public:
  void Put(Status result) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(result);
    cv_.notify_all();
  }
  // The result, or nullopt when `stop` fired first.
  std::optional<Status> Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Status> value_;
};

// The run's workers, each on a thread of its own. Their stop token fires with the daemon's signal
// or when the group goes away, which then waits for every worker to end.
class workerGroup {
 public:
  explicit workerGroup(std::stop_token daemonStop)
      : link_(std::move(daemonStop), [this] { source_.request_stop(); }) {}
  ~workerGroup() { StopAndJoin(); }
  workerGroup(const workerGroup&) = delete;
  workerGroup& operator=(const workerGroup&) = delete;

  void Start(std::function<void(std::stop_token)> body) {
    threads_.emplace_back([body = std::move(body), token = source_.get_token()] { body(token); });
  }
  void StopAndJoin() {
    source_.request_stop();
    threads_.clear();  // joins
  }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> link_;
  std::vector<std::jthread> threads_;
};

}  // namespace

void applyAPIBaseFlag(AgentConfig& cfg, const std::string& apiBase) {
  // Only white space is blank; the value itself is not trimmed, only its trailing slashes go.
  if (IsBlank(apiBase)) return;
  cfg.APIBase = TrimRightChar(apiBase, '/');
}

Status RunDaemonCommand(const std::string& installRoot, const std::string& apiBase) {
  // The Event Log source, before anything can fail; only the service, running as SYSTEM, may
  // register it (a run by hand without the rights leaves it as it is).
  if (auto self = OwnExecutablePath()) (void)RegisterEventLogSource(*self);
  auto cfg = LoadAgentConfig(installRoot);
  if (!cfg) {
    ReportSystemEvent(EventID::StartFailed, "ElvoDental Connect daemon could not start: " + cfg.error().message());
    return Fail(cfg.error());
  }
  applyAPIBaseFlag(*cfg, apiBase);
  // The daemon runs as LocalSystem: the machine's proxy is its proxy, not any user's.
  SetProxyScope(ProxyScope::Machine);
  // Only the service manager's own answer tells whether it started us: the dispatcher is asked
  // first, and a process it turns away (started by hand, from a console or a script) runs in the
  // foreground.
  auto ranAsService = runServiceDispatcher(*cfg);
  if (!ranAsService) return Fail(ranAsService.error());
  if (*ranAsService) return Ok();
  return RunDaemonForeground(*cfg);
}

Status runDaemonContext(std::stop_token stop, const AgentConfig& loaded, const std::function<void()>& onListening) {
  // The run's configuration record, shared by every worker; only ImagesRoot changes, through
  // the management server.
  AgentConfig cfg = loaded;

  // The tree the service runs from gets the same look as at install, before the log opens in it:
  // a tree left by an earlier build, or changed since, has its owners and access lists set again,
  // and whatever someone else put there is moved aside before the workers run anything from it.
  auto prepared = PrepareInstallRoot(cfg.InstallRoot);

  auto logger = Logger::NewDaemonLogger(cfg.InstallRoot);
  if (!logger) {
    ReportSystemEvent(EventID::StartFailed, "ElvoDental Connect daemon could not start: " + logger.error().message());
    return Fail(logger.error());
  }
  Logger& log = **logger;
  // From here on the log is closed whenever the run returns (after every worker has ended).
  struct logCloser {
    Logger& log;
    ~logCloser() { (void)log.Close(); }
  } closeLog{log};
  if (!prepared) {
    log.Warn("install folder could not be checked: " + prepared.error().message());
  } else {
    for (const std::string& note : *prepared) log.Warn(note);
  }

  DaemonState state;
  auto updater = NewUpdater(cfg, log, state);
  auto server = ManagementServer::NewManagementServer(cfg, log, state, updater.get());
  if (!server) {
    ReportSystemEvent(EventID::StartFailed, "ElvoDental Connect daemon could not start: " + server.error().message());
    return Fail(server.error());
  }
  ManagementServer& mgmt = **server;
  auto watchdog = NewWatchdog(cfg, log, state);
  auto heartbeat = NewHeartbeatClient(cfg, log, state);

  resultSlot serverResult;
  // Declared last: the workers end before anything they use goes away.
  workerGroup workers(stop);
  workers.Start([&](std::stop_token token) { serverResult.Put(mgmt.Run(token, onListening)); });
  workers.Start([&](std::stop_token token) { watchdog->Run(token); });
  workers.Start([&](std::stop_token token) { heartbeat->Run(token); });
  workers.Start([&](std::stop_token token) { updater->Run(token); });

  state.addEvent("INFO", "ElvoDental Connect daemon started", &log);
  ReportSystemEvent(EventID::ServiceStarted, "ElvoDental Connect daemon started");
  // A self-update that was rolled back left a record for whichever daemon runs next.
  ReportFailedUpdate(cfg, state, log);
  // The images folder as the service sees it: on a drive mapped at a user's logon, or on a share
  // the computer account cannot read, every photo would be answered with 404. The journal (and so
  // the status) says why. On a worker of its own: a share that does not answer takes its time.
  workers.Start([&](std::stop_token) {
    const std::string imagesRoot = mgmt.ImagesRoot();
    if (!normalizeWindowsPath(imagesRoot).valid) return;
    if (auto usable = CheckImagesRootForService(imagesRoot); !usable) {
      state.addEvent("WARN", usable.error().message(), &log);
    }
  });

  if (auto result = serverResult.Wait(stop); result && !*result &&
                                             !result->error().Is(ErrorKind::ServerClosed)) {
    state.addEvent("ERROR", "management server stopped: " + result->error().message(), &log);
    // Mostly its port was taken at the start: the daemon ends here, and the service manager's
    // restarts will meet the same port.
    ReportSystemEvent(EventID::StartFailed, "ElvoDental Connect daemon stopped: " + result->error().message());
    return Fail(result->error());
  }

  if (auto st = mgmt.Shutdown(timing().managementShutdown);
      !st && !st.error().Is(ErrorKind::ServerClosed)) {
    return Fail(Wrap("shutdown management server", st.error()));
  }
  // Only a daemon whose workers have all ended says it stopped: nothing is logged after this line.
  workers.StopAndJoin();
  state.addEvent("INFO", "ElvoDental Connect daemon stopped", &log);
  ReportSystemEvent(EventID::ServiceStopped, "ElvoDental Connect daemon stopped");
  return Ok();
}

}  // namespace connector
