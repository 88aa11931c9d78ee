#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/config.h"
#include "internal/connector/daemon_state.h"
#include "internal/connector/log.h"
#include "internal/connector/timeutil.h"

namespace connector {

// Service keys: the limiter's and the state's names for the two supervised services.
inline constexpr const char* kCloudflaredKey = "cloudflared";
inline constexpr const char* kODAPIKey = "odapi";

// How often a service may be restarted or repaired: at most `attempts` within `window` before the
// pass time. The limit only bites while a service stays down; a healthy pass starts it afresh.
struct restartLimits {
  std::chrono::seconds window{3600};
  int attempts = 3;
};
inline constexpr restartLimits kRestartLimits{};

// The tunnel's public hostname is probed on the edge's HTTPS port.
inline constexpr int kEdgeProbePort = 443;

// The edge probe's address: "host:443", or "[host]:443" when the host holds a colon.
std::string edgeProbeAddress(std::string_view hostname);

// Sliding-window count of restart or repair attempts per service key. Touched only by the
// watchdog's own thread, so it takes no lock.
class restartLimiter {
 public:
  struct decision {
    int count = 0;         // attempts inside the window, the new one included when allowed
    bool allowed = false;  // a new attempt may start (and was recorded)
  };

  // Drops the key's attempts at or before passTime - window; allows and records a new attempt
  // while fewer than `attempts` remain.
  decision allow(const std::string& key, TimePoint passTime);
  // Forgets every attempt of the key.
  void reset(const std::string& key);

 private:
  std::map<std::string, std::vector<TimePoint>> attempts;
};

restartLimiter newRestartLimiter();

// Looks once a minute at what the cloud path depends on: the tunnel client's service, the EHR's
// API port and the tunnel hostname on the Cloudflare edge. Restarts the tunnel client and repairs
// the EHR API service within the limiter's bounds and records everything in the daemon state.
class Watchdog {
 public:
  // The referenced objects must outlive the watchdog. Only TargetPort, TunnelHostname and
  // InstallRoot of cfg are read; none changes while the daemon runs. tunnelClient is where a
  // vanished tunnel client executable is downloaded from again (tests serve their own).
  Watchdog(const AgentConfig& cfg, Logger& logger, DaemonState& state,
           CloudflaredRelease tunnelClient = PinnedCloudflaredRelease());

  // A pass at once, then one every watchdog interval until stop fires. A stop ends a pass after
  // the check in progress, so a service stop is not held up by the checks still to come; a pass
  // longer than the interval delays the next one, and passes never pile up.
  void Run(std::stop_token stop);

  // One pass at the current UTC time, or at the given pass time (tests drive the limiter's window
  // this way). The checks after a fired stop token are skipped; a check waiting for a service to
  // settle ends its wait on the stop and records nothing.
  void runChecks(std::stop_token stop = {});
  void runChecks(TimePoint passTime, std::stop_token stop = {});

  void checkCloudflared(TimePoint passTime);
  void checkODAPI(TimePoint passTime);
  void checkCloudflareEdge(TimePoint passTime);

 private:
  void event(std::string_view level, const std::string& message);
  // Pauses one service poll interval; false when the pass's stop fired meanwhile.
  bool pollPause();
  // A service starting or stopping is not down: waits (bounded by the settle wait) until it leaves
  // that state and returns what the last query saw; nullopt when the stop fired first.
  std::optional<std::pair<WindowsServiceStatus, bool>> settledTunnelClient();
  // The EHR API port is closed: whether it opened while its service was starting (or, just after
  // the daemon's start, while the service ran but did not listen yet). False at once when the
  // service is neither.
  bool ehrPortOpenedWhileStarting(int port);
  // Downloads the tunnel client again into the install root; false (with the failure marked and
  // an ERROR event) when that did not give a verified executable.
  bool restoreCloudflared(const std::string& exePath);

  const AgentConfig& cfg;
  Logger& logger;
  DaemonState& state;
  restartLimiter limiter;
  CloudflaredRelease tunnelClient;
  // The daemon's own start (the watchdog is made with it): a boot may keep the EHR's API service
  // from listening for a while after it reports RUNNING.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::stop_token passStop;  // the stop of the pass in progress
};

std::unique_ptr<Watchdog> NewWatchdog(const AgentConfig& cfg, Logger& logger, DaemonState& state);

}  // namespace connector
