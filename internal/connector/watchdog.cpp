#include "internal/connector/watchdog.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <tuple>

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/net_dial.h"
#include "internal/connector/detect.h"
#include "internal/connector/periodic.h"
#include "internal/connector/repair.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"

namespace connector {

std::string edgeProbeAddress(std::string_view hostname) { return joinHostPort(hostname, kEdgeProbePort); }

// ---- restart limiter ----------------------------------------------------------------------------

restartLimiter::decision restartLimiter::allow(const std::string& key, TimePoint passTime) {
  const TimePoint cutoff = passTime - kRestartLimits.window;
  std::vector<TimePoint> kept;
  for (const TimePoint t : attempts[key]) {
    if (t > cutoff) kept.push_back(t);  // an attempt exactly one window old has left it
  }
  if (static_cast<int>(kept.size()) >= kRestartLimits.attempts) {
    const int count = static_cast<int>(kept.size());
    attempts[key] = std::move(kept);
    return {count, false};
  }
  kept.push_back(passTime);
  const int count = static_cast<int>(kept.size());
  attempts[key] = std::move(kept);
  return {count, true};
}

void restartLimiter::reset(const std::string& key) { attempts.erase(key); }

restartLimiter newRestartLimiter() { return restartLimiter{}; }

// ---- watchdog -----------------------------------------------------------------------------------

Watchdog::Watchdog(const AgentConfig& c, Logger& l, DaemonState& s, CloudflaredRelease release)
    : cfg(c), logger(l), state(s), limiter(newRestartLimiter()), tunnelClient(std::move(release)) {}

std::unique_ptr<Watchdog> NewWatchdog(const AgentConfig& cfg, Logger& logger, DaemonState& state) {
  return std::make_unique<Watchdog>(cfg, logger, state);
}

void Watchdog::event(std::string_view level, const std::string& message) {
  state.addEvent(level, message, &logger);
}

void Watchdog::Run(std::stop_token stop) {
  runChecks(stop);
  RunEvery(stop, timing().watchdogInterval, [this, &stop] { runChecks(stop); });
}

void Watchdog::runChecks(std::stop_token stop) { runChecks(Clock::now(), std::move(stop)); }

void Watchdog::runChecks(TimePoint passTime, std::stop_token stop) {
  passStop = stop;
  if (stop.stop_requested()) return;
  state.markWatchdogCheck(passTime);
  checkCloudflared(passTime);
  if (stop.stop_requested()) return;
  checkODAPI(passTime);
  if (stop.stop_requested()) return;
  checkCloudflareEdge(passTime);
}

bool Watchdog::restoreCloudflared(const std::string& exePath) {
  // The same pinned release, digest check and .tmp-then-rename as at install: a file that does not
  // match is never started.
  if (auto st = DownloadCloudflared(tunnelClient.URL, exePath, tunnelClient.SHA256, logger,
                                    timing().tunnelClientRedownload, passStop);
      !st) {
    if (passStop.stop_requested()) return false;  // the daemon stops: nothing to report
    const std::string text = "cloudflared executable is missing and could not be downloaded again: " +
                             st.error().message();
    state.markServiceFailure(kCloudflaredKey, Error(text), false);
    event("ERROR", text);
    return false;
  }
  event("WARN", "cloudflared executable was missing from " + exePath +
                    "; the pinned release was downloaded again and verified");
  return true;
}

bool Watchdog::pollPause() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies cv: only the poll interval or the stop end the wait.
  cv.wait_for(lock, passStop, timing().servicePollInterval, [] { return false; });
  return !passStop.stop_requested();
}

std::optional<std::pair<WindowsServiceStatus, bool>> Watchdog::settledTunnelClient() {
  auto [service, queried] = QueryWindowsService(kCloudflaredServiceName);
  if (!queried || !service.Exists || !IsChangingState(service.State)) return std::pair{service, queried.has_value()};
  const auto first = service.State;
  logger.Info(fmt::format("cloudflared service is {}; waiting for it to settle", detail::serviceStateName(first)));
  const auto deadline = std::chrono::steady_clock::now() + timing().serviceSettleWait;
  while (queried && service.Exists && IsChangingState(service.State) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!pollPause()) return std::nullopt;
    std::tie(service, queried) = QueryWindowsService(kCloudflaredServiceName);
  }
  if (queried && service.Exists && service.Running && first == WindowsServiceState::StartPending) {
    logger.Info("cloudflared service finished starting");
  }
  return std::pair{service, queried.has_value()};
}

void Watchdog::checkCloudflared(TimePoint passTime) {
  const auto settled = settledTunnelClient();
  if (!settled) return;  // the daemon stops; a pass cut short records nothing
  const auto& [service, queried] = *settled;
  const bool running = queried && service.Exists && service.Running;
  state.updateCloudflaredRunning(running);
  if (running) {
    limiter.reset(kCloudflaredKey);
    return;
  }
  state.incrementIssue();

  const auto [count, allowed] = limiter.allow(kCloudflaredKey, passTime);
  if (!allowed) {
    state.markServiceFailure(kCloudflaredKey, Error("cloudflared restart limit reached"), true);
    event("CRITICAL", "cloudflared service is down and restart limit was reached");
    return;
  }
  event("WARN", fmt::format("cloudflared service not running, attempting restart ({}/{})", count,
                            kRestartLimits.attempts));
  // A registered service whose executable is gone (antivirus quarantine, most often) would only
  // fail to start, at every pass: bring the file back first.
  if (queried && service.Exists && !IsBlank(cfg.InstallRoot)) {
    const std::string exePath = JoinPath(cfg.InstallRoot, "bin", kCloudflaredExeName);
    if (!FileExists(exePath) && !restoreCloudflared(exePath)) return;
  }
  if (auto st = RestartCloudflaredService(logger); !st) {
    state.markServiceFailure(kCloudflaredKey, st.error(), false);
    event("ERROR", "cloudflared restart failed: " + st.error().message());
    return;
  }
  // An accepted start only means the service manager took the request; look again at once.
  if (IsCloudflaredRunning()) {
    state.updateCloudflaredRunning(true);
    state.markServiceRestart(kCloudflaredKey, "restarted");
    event("INFO", "cloudflared service restarted successfully");
    return;
  }
  const std::string stillDown = "cloudflared service is still not running after restart";
  state.markServiceFailure(kCloudflaredKey, Error(stillDown), false);
  event("ERROR", stillDown);
}

bool Watchdog::ehrPortOpenedWhileStarting(int port) {
  using SteadyClock = std::chrono::steady_clock;
  const auto bootWindowEnd = started + timing().serviceSettleWait;
  auto starting = [&] {
    auto state = QueryWindowsServiceState(kOpenDentalAPIServiceName);
    if (!state || !*state) return false;
    if (IsChangingState(**state)) return true;
    // Reports RUNNING but still waits for its database before it listens: only believed just
    // after the daemon's own start, which at boot is when this happens.
    return **state == WindowsServiceState::Running && SteadyClock::now() < bootWindowEnd;
  };
  if (!starting()) return false;
  logger.Info(fmt::format("EHR API port {} is not open yet while its service starts; waiting", port));
  const auto deadline = SteadyClock::now() + timing().serviceSettleWait;
  while (SteadyClock::now() < deadline) {
    if (!pollPause()) return false;
    if (IsTCPPortListening(port)) {
      logger.Info(fmt::format("EHR API port {} is open now that its service has started", port));
      return true;
    }
    if (!starting()) return false;
  }
  return false;
}

void Watchdog::checkODAPI(TimePoint passTime) {
  bool running = IsTCPPortListening(cfg.TargetPort);
  // Only the stable API has a service of its own to wait for; the workstation's local API comes
  // with the EHR program.
  if (!running && cfg.TargetPort == kStableAPIPort) {
    running = ehrPortOpenedWhileStarting(cfg.TargetPort);
    if (passStop.stop_requested()) return;
  }
  state.updateODAPIRunning(running);
  if (running) {
    limiter.reset(kODAPIKey);
    return;
  }
  state.incrementIssue();

  if (cfg.TargetPort != kStableAPIPort) {
    // Workstation-only installs rely on the local API the EHR program itself serves; nothing here
    // can bring that back, so there is nothing to limit either.
    const std::string text = fmt::format(
        "EHR target port {} is down and cannot be self-healed in workstation-only mode", cfg.TargetPort);
    state.markServiceFailure(kODAPIKey, Error(text), true);
    event("CRITICAL", text);
    return;
  }

  const auto [count, allowed] = limiter.allow(kODAPIKey, passTime);
  if (!allowed) {
    state.markServiceFailure(kODAPIKey, Error("EHR API service restart limit reached"), true);
    event("CRITICAL", "EHR API service is down and repair limit was reached");
    return;
  }
  event("WARN", fmt::format("EHR API service is down, attempting repair ({}/{})", count, kRestartLimits.attempts));
  if (auto st = RepairOpenDentalAPIService(logger); !st) {
    state.markServiceFailure(kODAPIKey, st.error(), false);
    event("ERROR", "EHR API service repair failed: " + st.error().message());
    return;
  }
  if (IsTCPPortListening(kStableAPIPort)) {
    state.updateODAPIRunning(true);
    state.markServiceRestart(kODAPIKey, "repaired");
    event("INFO", "EHR API service repaired successfully");
    return;
  }
  const std::string stillDown = "EHR API service is still unavailable after repair";
  state.markServiceFailure(kODAPIKey, Error(stillDown), false);
  event("ERROR", stillDown);
}

void Watchdog::checkCloudflareEdge(TimePoint passTime) {
  if (cfg.TunnelHostname.empty()) return;  // the edge state keeps its previous value
  if (auto st = DialTCP(edgeProbeAddress(cfg.TunnelHostname), timing().edgeProbeTimeout); !st) {
    state.incrementIssue();
    state.setEdgeReachable(false, passTime);
    event("WARN", "Cloudflare edge probe failed: " + st.error().message());
    return;
  }
  state.setEdgeReachable(true, passTime);
}

}  // namespace connector
