#include "internal/connector/watchdog.h"

#include <fmt/format.h>

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/net_dial.h"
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
                                    timing().tunnelClientRedownload);
      !st) {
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

void Watchdog::checkCloudflared(TimePoint passTime) {
  const auto [service, queried] = QueryWindowsService(kCloudflaredServiceName);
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

void Watchdog::checkODAPI(TimePoint passTime) {
  const bool running = IsTCPPortListening(cfg.TargetPort);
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
