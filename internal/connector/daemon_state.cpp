#include "internal/connector/daemon_state.h"

#include "internal/connector/event_log.h"

#include <mutex>

#include "internal/connector/clock_skew.h"
#include "internal/connector/version.h"

namespace connector {

Json ToJson(const RuntimeEvent& e) {
  Json j = Json::object();
  j["time"] = FormatRFC3339Nano(e.Time);
  j["level"] = e.Level;
  j["message"] = e.Message;
  return j;
}

Json ToJson(const ServiceRuntime& s) {
  Json j = Json::object();
  j["running"] = s.Running;
  j["restarts"] = s.Restarts;
  j["lastRestart"] = FormatRFC3339Nano(s.LastRestart);
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  j["maxRestartsHit"] = s.MaxRestartsHit;
  j["lastObservedAt"] = FormatRFC3339Nano(s.LastObservedAt);
  if (!s.LastRepairResult.empty()) j["lastRepairResult"] = s.LastRepairResult;
  return j;
}

Json ToJson(const DaemonConfigSnapshot& c) {
  Json j = Json::object();
  j["organizationId"] = c.OrganizationID;
  j["practiceName"] = c.PracticeName;
  j["tunnelHostname"] = c.TunnelHostname;
  j["targetPort"] = c.TargetPort;
  j["managementPort"] = c.ManagementPort;
  j["installRoot"] = c.InstallRoot;
  j["version"] = c.Version;
  return j;
}

Json ToJson(const DaemonStatus& s) {
  Json j = Json::object();
  j["ok"] = s.Ok;
  j["version"] = s.Version;
  j["uptimeSeconds"] = s.UptimeSeconds;
  j["cloudflared"] = ToJson(s.Cloudflared);
  j["odApi"] = ToJson(s.ODAPI);
  j["lastCheck"] = FormatRFC3339Nano(s.LastCheck);
  j["issuesDetected"] = s.IssuesDetected;
  j["edgeReachable"] = s.EdgeReachable;
  j["lastEdgeCheck"] = FormatRFC3339Nano(s.LastEdgeCheck);
  j["lastHeartbeatAt"] = FormatRFC3339Nano(s.LastHeartbeatAt);
  if (!s.LastHeartbeatErr.empty()) j["lastHeartbeatError"] = s.LastHeartbeatErr;
  j["lastUpdateCheck"] = FormatRFC3339Nano(s.LastUpdateCheck);
  if (!s.LastUpdateErr.empty()) j["lastUpdateError"] = s.LastUpdateErr;
  if (s.Events) {
    Json events = Json::array();
    for (const auto& e : *s.Events) events.push_back(ToJson(e));
    j["events"] = std::move(events);
  } else {
    j["events"] = nullptr;
  }
  j["config"] = ToJson(s.Config);
  return j;
}

DaemonState::DaemonState() : startedAt(Clock::now()) {}

DaemonState::DaemonState(TimePoint started) : startedAt(started) {}

void DaemonState::addEvent(std::string_view level, std::string_view message, Logger* logger) {
  if (logger != nullptr) {
    if (level == "WARN") {
      logger->Warn(message);
    } else if (level == "DEBUG") {
      logger->Debug(message);
    } else if (level == "ERROR") {
      logger->Error(message);
    } else if (level == "CRITICAL") {
      logger->Critical(message);
    } else {
      logger->Info(message);
    }
  }
  // The Event Log is where an IT provider looks for the daemon's problems.
  if (const auto id = EventIDForLevel(level)) ReportSystemEvent(*id, message);
  std::unique_lock lock(mu);
  events.push_back(RuntimeEvent{Clock::now(), std::string(level), std::string(message)});
  if (events.size() > kMaxJournalEvents) {
    events.erase(events.begin(), events.end() - kMaxJournalEvents);
  }
}

void DaemonState::markWatchdogCheck(TimePoint t) {
  std::unique_lock lock(mu);
  lastCheck = t;
}

void DaemonState::incrementIssue() {
  std::unique_lock lock(mu);
  ++issuesDetected;
}

void DaemonState::setEdgeReachable(bool reachable, TimePoint t) {
  std::unique_lock lock(mu);
  edgeReachable = reachable;
  lastEdgeCheck = t;
}

void DaemonState::markHeartbeat(const std::optional<Error>& err) {
  const TimePoint now = Clock::now();
  std::unique_lock lock(mu);
  if (err) {
    lastHeartbeatErr = err->message();
  } else {
    lastHeartbeatAt = now;
    lastHeartbeatErr.clear();
  }
}

void DaemonState::noteCloudClockOffset(std::chrono::seconds offset, Logger* logger) {
  std::string level, message;
  {
    std::unique_lock lock(mu);
    if (ClockSkewExceedsLimit(offset)) {
      if (reportedClockOffset && !ClockSkewExceedsLimit(offset - *reportedClockOffset)) return;
      reportedClockOffset = offset;
      level = "WARN";
      message = DescribeClockSkew(offset, "the ElvoDental cloud");
    } else {
      if (!reportedClockOffset) return;
      reportedClockOffset.reset();
      level = "INFO";
      message = "the system clock agrees with the ElvoDental cloud again";
    }
  }
  // Outside the lock: addEvent logs first and then takes it itself.
  addEvent(level, message, logger);
}

void DaemonState::markUpdateCheck(const std::optional<Error>& err) {
  const TimePoint now = Clock::now();
  std::unique_lock lock(mu);
  lastUpdateCheck = now;
  lastUpdateErr = err ? err->message() : std::string();
}

void DaemonState::updateCloudflaredRunning(bool running) {
  const TimePoint now = Clock::now();
  std::unique_lock lock(mu);
  cloudflared.Running = running;
  cloudflared.LastObservedAt = now;
  if (running) cloudflared.LastError.clear();
}

void DaemonState::updateODAPIRunning(bool running) {
  const TimePoint now = Clock::now();
  std::unique_lock lock(mu);
  odAPI.Running = running;
  odAPI.LastObservedAt = now;
  if (running) odAPI.LastError.clear();
}

ServiceRuntime& DaemonState::serviceLocked(std::string_view key) {
  return key == "odapi" ? odAPI : cloudflared;
}

void DaemonState::markServiceRestart(std::string_view key, std::string_view resultWord) {
  const TimePoint now = Clock::now();
  std::unique_lock lock(mu);
  ServiceRuntime& s = serviceLocked(key);
  ++s.Restarts;
  s.LastRestart = now;
  s.LastRepairResult = std::string(resultWord);
  s.LastError.clear();
  s.MaxRestartsHit = false;
}

void DaemonState::markServiceFailure(std::string_view key, const std::optional<Error>& err,
                                     bool limitHit) {
  std::unique_lock lock(mu);
  ServiceRuntime& s = serviceLocked(key);
  if (err) s.LastError = err->message();
  s.MaxRestartsHit = limitHit;
}

bool DaemonState::allowRemoteAction(const std::string& action, TimePoint now) {
  std::unique_lock lock(mu);
  auto it = actionTimestamps.find(action);
  if (it != actionTimestamps.end() && !IsZeroTime(it->second) &&
      now - it->second < kRemoteActionCooldown) {
    return false;
  }
  actionTimestamps[action] = now;
  return true;
}

DaemonStatus DaemonState::Snapshot(const AgentConfig& cfg) const {
  const TimePoint now = Clock::now();
  const std::string version = CurrentVersion();
  std::shared_lock lock(mu);
  DaemonStatus s;
  s.Ok = cloudflared.Running && odAPI.Running;
  s.Version = version;
  s.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt).count();
  s.Cloudflared = cloudflared;
  s.ODAPI = odAPI;
  s.LastCheck = lastCheck;
  s.IssuesDetected = issuesDetected;
  s.EdgeReachable = edgeReachable;
  s.LastEdgeCheck = lastEdgeCheck;
  s.LastHeartbeatAt = lastHeartbeatAt;
  s.LastHeartbeatErr = lastHeartbeatErr;
  s.LastUpdateCheck = lastUpdateCheck;
  s.LastUpdateErr = lastUpdateErr;
  if (!events.empty()) s.Events = events;
  s.Config = DaemonConfigSnapshot{cfg.OrganizationID, cfg.PracticeName, cfg.TunnelHostname,
                                  cfg.TargetPort,     cfg.ManagementPort, cfg.InstallRoot,
                                  version};
  return s;
}

}  // namespace connector
