#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/connector/config.h"
#include "internal/connector/daemon_state.h"
#include "internal/connector/http_client.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/log.h"

namespace connector {

inline constexpr std::chrono::milliseconds kHeartbeatTimeout{30000};

// The body of POST /api/heartbeat, built from a status snapshot. It carries the management token,
// so it is sent and never logged.
Json buildHeartbeatPayload(const AgentConfig& cfg, const DaemonStatus& snapshot,
                           const std::string& hostname, const std::string& version);

// Tells the cloud every five minutes that the daemon is alive and how the practice's connection
// is doing. Every outcome is recorded in the state; nothing is raised.
class HeartbeatClient {
 public:
  // The daemon passes nothing for timeout (30 s); tests shorten it.
  HeartbeatClient(const AgentConfig& cfg, Logger& logger, DaemonState& state,
                  std::chrono::milliseconds timeout = kHeartbeatTimeout);

  // Sends at once, then every heartbeat interval, until stop fires. Runs on a worker of its own.
  void Run(std::stop_token stop);
  // Builds and posts one heartbeat and records the outcome.
  void send(std::stop_token stop);

 private:
  const AgentConfig& cfg;
  Logger& logger;
  DaemonState& state;
  HttpClient client;
};

std::unique_ptr<HeartbeatClient> NewHeartbeatClient(const AgentConfig& cfg, Logger& logger,
                                                    DaemonState& state);

}  // namespace connector
