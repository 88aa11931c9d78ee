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
};

}  // namespace connector
