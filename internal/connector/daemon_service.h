#pragma once

// The service side of the daemon, kept apart from the Win32 calls (daemon_windows.cpp) so that the
// state machine runs and is tested on every platform.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/connector/config.h"
#include "internal/connector/error.h"

namespace connector {

// Service states and control codes, with the values of the Windows service API.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
namespace ServiceControl {
inline constexpr uint32_t Stop = 1;
inline constexpr uint32_t Pause = 2;
inline constexpr uint32_t Continue = 3;
inline constexpr uint32_t Interrogate = 4;
inline constexpr uint32_t Shutdown = 5;
}  // namespace ServiceControl
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// One control request of the Service Control Manager, with the status last reported.
struct ServiceChangeRequest {
  uint32_t control = 0;
  ServiceStatus currentStatus;
};

// How Execute ended: with a service-specific exit code, or with a plain one.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;

  bool operator==(const ServiceExit&) const = default;
};

// What Execute waits for: control requests (pushed by the service control handler, in order)
// and the run's one result.
class ServiceInbox {
 public:
  void PushRequest(ServiceChangeRequest request);
  void PushResult(Status result);
  // The run is ready to serve (its management API listens).
  void PushReady();

  struct Item {
    std::optional<ServiceChangeRequest> request;
    std::optional<Status> result;
    bool ready = false;
  };
  // The next request or, when none is waiting, the run's result; blocks until there is one.
  Item Next();
  // While the service starts: the next request, the run's result, or its readiness, whichever
  // comes first; an empty item once the deadline has passed.
  Item NextWhileStarting(std::chrono::steady_clock::time_point deadline);
  // Blocks until the run's result is there and returns it; requests stay queued.
  Status WaitResult();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceChangeRequest> requests_;
  std::optional<Status> result_;
  bool ready_ = false;
};

using ServiceStatusFunc = std::function<void(const ServiceStatus&)>;
using ServiceRunFunc = std::function<Status(std::stop_token)>;

// The service's life: START_PENDING, the run started on a thread of its own, RUNNING (accepting
// stop and shutdown) once the run is ready (with readyWait: the run pushes its readiness into the
// inbox; RUNNING comes then, or after readyWait at the latest, so that a run that cannot get ready,
// a management port held by another program say, still answers a stop; without it: at once), then
// whichever comes first: a stop or shutdown request (STOP_PENDING, the
// run is stopped and its result dropped: exit code 0), INTERROGATE (the current status reported
// again), any other request (ignored), or the run ending by itself (STOP_PENDING; an error gives
// the service-specific exit code 1). The run's stop signal fires on every way out.
ServiceExit executeService(ServiceInbox& requests, const ServiceStatusFunc& report,
                           const ServiceRunFunc& run,
                           std::optional<std::chrono::milliseconds> readyWait = std::nullopt);

// The handler given to the Windows service host.
struct windowsDaemonService {
  AgentConfig cfg;

  // The start arguments are not read.
  ServiceExit Execute(const std::vector<std::string>& args, ServiceInbox& requests,
                      const ServiceStatusFunc& report);
};

}  // namespace connector
