#include "internal/connector/daemon_service.h"

#include <thread>

#include "internal/connector/daemon.h"
#include "internal/connector/timing.h"

namespace connector {

void ServiceInbox::PushRequest(ServiceChangeRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  cv_.notify_all();
}

void ServiceInbox::PushResult(Status result) {
  std::lock_guard lock(mu_);
  if (!result_) result_ = std::move(result);
  cv_.notify_all();
}

void ServiceInbox::PushReady() {
  std::lock_guard lock(mu_);
  ready_ = true;
  cv_.notify_all();
}

ServiceInbox::Item ServiceInbox::NextWhileStarting(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !requests_.empty() || result_.has_value() || ready_; });
  Item item;
  if (!requests_.empty()) {
    item.request = requests_.front();
    requests_.pop_front();
  } else if (result_) {
    item.result = result_;
  } else {
    item.ready = ready_;
  }
  return item;
}

ServiceInbox::Item ServiceInbox::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !requests_.empty() || result_.has_value(); });
  Item item;
  if (!requests_.empty()) {
    item.request = requests_.front();
    requests_.pop_front();
  } else {
    item.result = result_;
  }
  return item;
}

Status ServiceInbox::WaitResult() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

ServiceExit executeService(ServiceInbox& requests, const ServiceStatusFunc& report,
                           const ServiceRunFunc& run, std::optional<std::chrono::milliseconds> readyWait) {
  report(ServiceStatus{ServiceState::StartPending});

  std::stop_source stop;
  struct fireOnExit {
    std::stop_source& source;
    ~fireOnExit() { source.request_stop(); }
  } fire{stop};
  // Declared after `fire`: the run has ended (and is joined) before the signal fires on the way
  // out, which is harmless then; every way out below has the result first.
  std::jthread worker([&requests, &run, token = stop.get_token()] { requests.PushResult(run(token)); });

  // RUNNING tells the service manager, and the install waiting on it, that the daemon serves; a
  // start that only got as far as a taken port must not read as that.
  std::optional<ServiceInbox::Item> early;
  if (readyWait) {
    const auto deadline = std::chrono::steady_clock::now() + *readyWait;
    for (;;) {
      ServiceInbox::Item item = requests.NextWhileStarting(deadline);
      if (item.request && item.request->control == ServiceControl::Interrogate) {
        report(item.request->currentStatus);
        continue;
      }
      if (item.request || item.result) early = std::move(item);
      break;  // ready, or the wait is over
    }
  }
  if (!early || early->request) report(ServiceStatus{ServiceState::Running, kAcceptStop | kAcceptShutdown, 0, 0});

  for (;;) {
    ServiceInbox::Item item = early ? std::move(*early) : requests.Next();
    early.reset();
    if (item.result) {
      report(ServiceStatus{ServiceState::StopPending});
      if (!*item.result) return ServiceExit{true, 1};
      return ServiceExit{false, 0};
    }
    switch (item.request->control) {
      case ServiceControl::Stop:
      case ServiceControl::Shutdown:
        report(ServiceStatus{ServiceState::StopPending});
        stop.request_stop();
        (void)requests.WaitResult();  // dropped: a requested stop ends with code 0
        return ServiceExit{false, 0};
      case ServiceControl::Interrogate:
        report(item.request->currentStatus);
        break;
      default:
        break;  // pause, continue and anything else change nothing
    }
  }
}

ServiceExit windowsDaemonService::Execute(const std::vector<std::string>&, ServiceInbox& requests,
                                          const ServiceStatusFunc& report) {
  return executeService(
      requests, report,
      [this, &requests](std::stop_token stop) {
        return runDaemonContext(stop, cfg, [&requests] { requests.PushReady(); });
      },
      timing().serviceReadyWait);
}

}  // namespace connector
