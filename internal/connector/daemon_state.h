#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/connector/config.h"
#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/log.h"
#include "internal/connector/timeutil.h"

namespace connector {

inline constexpr size_t kMaxJournalEvents = 50;
inline constexpr auto kRemoteActionCooldown = std::chrono::seconds(300);

// One journal entry.
struct RuntimeEvent {
  TimePoint Time;
  std::string Level;
  std::string Message;

  bool operator==(const RuntimeEvent&) const = default;
};

// What the daemon knows about one supervised Windows service.
struct ServiceRuntime {
  bool Running = false;
  int Restarts = 0;
  TimePoint LastRestart;
  std::string LastError;
  bool MaxRestartsHit = false;
  TimePoint LastObservedAt;
  std::string LastRepairResult;

  bool operator==(const ServiceRuntime&) const = default;
};

// The configuration part of the status document (no token, code, API base or images root).
struct DaemonConfigSnapshot {
  std::string OrganizationID;
  std::string PracticeName;
  std::string TunnelHostname;
  int TargetPort = 0;
  int ManagementPort = 0;
  std::string InstallRoot;
  std::string Version;
};

// The status document served by /mgmt/status and read by the heartbeat.
struct DaemonStatus {
  bool Ok = false;
  std::string Version;
  int64_t UptimeSeconds = 0;
  ServiceRuntime Cloudflared;
  ServiceRuntime ODAPI;
  TimePoint LastCheck;
  int IssuesDetected = 0;
  bool EdgeReachable = false;
  TimePoint LastEdgeCheck;
  TimePoint LastHeartbeatAt;
  std::string LastHeartbeatErr;
  TimePoint LastUpdateCheck;
  std::string LastUpdateErr;
  std::optional<std::vector<RuntimeEvent>> Events;  // nullopt when the journal is empty
  DaemonConfigSnapshot Config;
};

Json ToJson(const RuntimeEvent& e);
Json ToJson(const ServiceRuntime& s);
Json ToJson(const DaemonConfigSnapshot& c);
Json ToJson(const DaemonStatus& s);

// The daemon's in-memory state, shared by every worker of one run. Every method locks `mu`
// itself, only around its own field updates; none does input or output under the lock.
class DaemonState {
 public:
  DaemonState();
  // A state whose run started at the given time (tests of the uptime).
  explicit DaemonState(TimePoint startedAt);

  void addEvent(std::string_view level, std::string_view message, Logger* logger);
  void markWatchdogCheck(TimePoint t);
  void incrementIssue();
  void setEdgeReachable(bool reachable, TimePoint t);
  void markHeartbeat(const std::optional<Error>& err);
  void markUpdateCheck(const std::optional<Error>& err);
  void updateCloudflaredRunning(bool running);
  void updateODAPIRunning(bool running);
  // Service key "odapi" selects the EHR API service; any other key the tunnel client.
  void markServiceRestart(std::string_view key, std::string_view resultWord);
  void markServiceFailure(std::string_view key, const std::optional<Error>& err, bool limitHit);
  bool allowRemoteAction(const std::string& action, TimePoint now);
  // Takes the offset of the cloud's clock from ours (positive: ours is behind) seen in one of its
  // answers. Beyond kClockSkewLimit the WARN event "the system clock is 3 h 12 min behind the
  // ElvoDental cloud" is recorded: the first time, and again only when the offset has moved by
  // more than the limit from the one last reported; once the clocks agree again, an INFO event
  // says so. The journal is where the status document shows it.
  void noteCloudClockOffset(std::chrono::seconds offset, Logger* logger);
  DaemonStatus Snapshot(const AgentConfig& cfg) const;

 private:
  ServiceRuntime& serviceLocked(std::string_view key);

  mutable std::shared_mutex mu;
  TimePoint startedAt;
  TimePoint lastCheck;
  int issuesDetected = 0;
  bool edgeReachable = false;
  TimePoint lastEdgeCheck;
  TimePoint lastHeartbeatAt;
  std::string lastHeartbeatErr;
  TimePoint lastUpdateCheck;
  std::string lastUpdateErr;
  ServiceRuntime cloudflared;
  ServiceRuntime odAPI;
  std::vector<RuntimeEvent> events;
  std::map<std::string, TimePoint> actionTimestamps;
  // The clock offset last reported as beyond the limit; nullopt while the clocks agree.
  std::optional<std::chrono::seconds> reportedClockOffset;
};

}  // namespace connector
