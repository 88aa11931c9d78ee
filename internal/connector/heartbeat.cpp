#include "internal/connector/heartbeat.h"

#include <exception>

#include "internal/connector/hostname.h"
#include "internal/connector/periodic.h"
#include "internal/connector/redact.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/version.h"

namespace connector {

Json buildHeartbeatPayload(const AgentConfig& cfg, const DaemonStatus& snapshot,
                           const std::string& hostname, const std::string& version) {
  Json watchdog = Json::object();
  if (!IsZeroTime(snapshot.LastCheck)) watchdog["lastCheck"] = FormatRFC3339(snapshot.LastCheck);
  watchdog["issuesDetected"] = snapshot.IssuesDetected;

  Json system = Json::object();
  system["hostname"] = hostname;
  system["os"] = "windows";
  system["arch"] = "amd64";

  Json j = Json::object();
  j["orgId"] = cfg.OrganizationID;
  j["managementToken"] = cfg.ManagementToken;
  j["version"] = version;
  j["managementPort"] = cfg.ManagementPort;
  j["uptime"] = snapshot.UptimeSeconds;
  j["cloudflared"] = ToJson(snapshot.Cloudflared);
  j["odApi"] = ToJson(snapshot.ODAPI);
  j["watchdog"] = std::move(watchdog);
  j["system"] = std::move(system);
  if (snapshot.Events && !snapshot.Events->empty()) {
    Json events = Json::array();
    for (const auto& e : *snapshot.Events) events.push_back(ToJson(e));
    j["events"] = std::move(events);
  }
  return j;
}

HeartbeatClient::HeartbeatClient(const AgentConfig& cfg, Logger& logger, DaemonState& state,
                                 std::chrono::milliseconds timeout)
    : cfg(cfg), logger(logger), state(state), client(timeout, &logger) {}

std::unique_ptr<HeartbeatClient> NewHeartbeatClient(const AgentConfig& cfg, Logger& logger,
                                                    DaemonState& state) {
  return std::make_unique<HeartbeatClient>(cfg, logger, state);
}

void HeartbeatClient::Run(std::stop_token stop) {
  send(stop);
  RunEvery(stop, timing().heartbeatInterval, [&] { send(stop); });
}

void HeartbeatClient::send(std::stop_token stop) {
  const DaemonStatus snapshot = state.Snapshot(cfg);
  const std::string hostname = Hostname();
  const std::string version = CurrentVersion();

  std::string body;
  try {
    body = EncodeJSON(buildHeartbeatPayload(cfg, snapshot, hostname, version));
  } catch (const std::exception& e) {
    const Error err(e.what());
    state.markHeartbeat(err);
    state.addEvent("ERROR", "heartbeat marshal failed: " + err.message(), &logger);
    return;
  }

  const std::string url = CloudURL(cfg.APIBase, "/api/heartbeat");
  if (auto st = CheckRequestURL(url); !st) {
    state.markHeartbeat(st.error());
    state.addEvent("ERROR", "heartbeat request build failed: " + st.error().message(), &logger);
    return;
  }

  // Only the status counts: a success's body is never read, so a slow or endless one cannot turn
  // it into a time-out.
  auto resp = client.PostJSON(url, body, stop, SuccessBody::Skip);
  // Whatever its status, an answer tells the time at the cloud.
  if (resp && resp->clockOffset) state.noteCloudClockOffset(*resp->clockOffset, &logger);
  if (!resp) {
    state.markHeartbeat(resp.error());
    state.addEvent("WARN", "heartbeat failed: " + resp.error().message(), &logger);
    return;
  }
  if (resp->status < 300) {
    state.markHeartbeat(std::nullopt);
    logger.Info("heartbeat sent successfully");
    return;
  }
  const Error err(
      fmt::format("heartbeat failed with status {}: {}", resp->status, OutsideExcerpt(TrimSpace(resp->body))));
  state.markHeartbeat(err);
  state.addEvent("WARN", err.message(), &logger);
}

}  // namespace connector
