#include "internal/connector/daemon_ready.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/connector/command.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/http_client.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/timeutil.h"
#include "internal/connector/timing.h"

namespace connector {
namespace {

std::string daemonLogPath(const std::string& installRoot) {
  return JoinPath(installRoot, "logs", "elvoconnect-daemon.log");
}

// What the daemon logged since it was started.
std::string daemonLogSince(const std::string& installRoot, uint64_t offset) {
  auto text = ReadFile(daemonLogPath(installRoot));
  if (!text) return {};
  // A rotation in between leaves a shorter file that is all new.
  if (offset > text->size()) return *text;
  return text->substr(static_cast<size_t>(offset));
}

enum class heartbeatSeen { notYet, reached, failed };

struct statusSeen {
  heartbeatSeen heartbeat = heartbeatSeen::notYet;
  std::string heartbeatError;
};

// One look at /mgmt/status; nullopt while the daemon does not answer (yet).
std::optional<statusSeen> askStatus(HttpClient& client, const AgentConfig& cfg) {
  auto res = client.GetWithHeaders(fmt::format("http://127.0.0.1:{}/mgmt/status", cfg.ManagementPort),
                                   {"Authorization: Bearer " + cfg.ManagementToken});
  if (!res || res->status != 200) return std::nullopt;
  auto doc = ParseJSON(res->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  statusSeen seen;
  if (auto err = doc->find("lastHeartbeatError"); err != doc->end() && err->is_string() && !err->get<std::string>().empty()) {
    seen.heartbeat = heartbeatSeen::failed;
    seen.heartbeatError = err->get<std::string>();
    return seen;
  }
  if (auto at = doc->find("lastHeartbeatAt"); at != doc->end() && at->is_string() &&
                                              at->get<std::string>() != FormatRFC3339Nano(kZeroTime)) {
    seen.heartbeat = heartbeatSeen::reached;
  }
  return seen;
}

}  // namespace

namespace detail {

std::string lastErrorLine(std::string_view logText) {
  std::string last;
  for (const std::string& line : Split(logText, '\n')) {
    for (std::string_view level : {" [ERROR] ", " [CRITICAL] "}) {
      const size_t at = line.find(level);
      if (at != std::string::npos) last = TrimSpace(std::string_view(line).substr(at + level.size()));
    }
  }
  return last;
}

}  // namespace detail

uint64_t DaemonLogEnd(const std::string& installRoot) {
  auto text = ReadFile(daemonLogPath(installRoot));
  return text ? text->size() : 0;
}

Status WaitForDaemonReady(Logger& logger, const AgentConfig& cfg, uint64_t logOffset) {
  using SteadyClock = std::chrono::steady_clock;
  const auto limit = timing().daemonReadyWait;
  const auto deadline = SteadyClock::now() + limit;
  HttpClient client(timing().portProbeTimeout);
  bool answered = false;
  bool stopped = false;
  for (;;) {
    if (auto seen = askStatus(client, cfg)) {
      if (!answered) logger.Info(fmt::format("background service answers on management port {}", cfg.ManagementPort));
      answered = true;
      if (seen->heartbeat == heartbeatSeen::reached) {
        logger.Info("background service reached the cloud");
        return Ok();
      }
      if (seen->heartbeat == heartbeatSeen::failed) {
        return Fail("background service cannot reach the cloud: " + seen->heartbeatError);
      }
    }
    auto state = QueryWindowsServiceState(kDaemonServiceName);
    if (state && (!*state || **state == WindowsServiceState::Stopped)) {
      stopped = true;
      break;
    }
    if (SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(timing().portPollInterval);
  }
  const std::string why = detail::lastErrorLine(daemonLogSince(cfg.InstallRoot, logOffset));
  if (!why.empty()) return Fail("background service did not start: " + why);
  if (stopped) return Fail("background service stopped right after its start; see its log in the logs folder");
  if (answered) {
    return Failf("background service did not report to the cloud within {} seconds", limit.count() / 1000);
  }
  return Failf("background service did not answer on management port {} within {} seconds", cfg.ManagementPort,
               limit.count() / 1000);
}

}  // namespace connector
