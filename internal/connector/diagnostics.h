#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/connector/cloudflared.h"
#include "internal/connector/config.h"
#include "internal/connector/daemon_state.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/redact.h"

namespace connector {

// What one probe of a report found, and the secrets it came across on the way (they are taken out
// of the whole report).
struct ProbeOutput {
  Json value;
  std::vector<std::string> secrets;
};

// A probe: looks at one thing and gives up by its deadline where it can.
using ProbeFunc = std::function<ProbeOutput(std::chrono::steady_clock::time_point deadline)>;

// Runs the probes of reports, each on a thread of its own, and never one probe twice at once: a
// report that finds a probe still running (from an earlier report that gave up waiting for it)
// waits for that run instead of starting another. A probe stuck in a system call cannot be
// interrupted; its thread ends when the call does, and the report does not wait for it past its
// deadline.
class ProbeRunner {
 public:
  ProbeRunner() = default;
  ProbeRunner(const ProbeRunner&) = delete;
  ProbeRunner& operator=(const ProbeRunner&) = delete;

  struct slot;
  struct Ticket {
    std::shared_ptr<slot> s;
    uint64_t run = 0;     // the run whose output the caller waits for
    bool joined = false;  // that run was started by an earlier report
    std::string error;    // the probe could not be started at all
  };

  Ticket Start(const std::string& key, ProbeFunc fn, std::chrono::steady_clock::time_point deadline);
  // The run's output, or {"error": ...} when the deadline passes or stop fires first. Its secrets
  // are those every finished run of the probe came across, so a run that answers late still has
  // its findings taken out of later reports.
  ProbeOutput Await(const Ticket& ticket, std::chrono::steady_clock::time_point deadline,
                    const std::stop_token& stop);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<slot>> slots_;
};

// The daemon's view of the office for the vendor's support, served by GET /mgmt/diagnostics: one
// JSON report instead of screenshots. Every probe (service queries, the install root's free space,
// the proxy, DNS and TCP to the cloud, the tunnel edge and the EHR ports, the tunnel client) has
// its own deadline, the whole report stays within its bound, and every secret the daemon can know
// of or recognise is taken out of it.
class Diagnostics {
 public:
  // tunnelClient: the release whose file alone the report runs to ask for its version.
  explicit Diagnostics(CloudflaredRelease tunnelClient = PinnedCloudflaredRelease())
      : tunnelClient_(std::move(tunnelClient)) {}

  // cfg: the daemon's configuration (a copy); status: a fresh snapshot; logPath: the daemon log.
  // stop ends the waits at once (the report then says which probes did not answer).
  Json Report(const AgentConfig& cfg, const DaemonStatus& status, const std::string& logPath,
              const std::stop_token& stop);

 private:
  CloudflaredRelease tunnelClient_;
  ProbeRunner probes_;
};

}  // namespace connector
