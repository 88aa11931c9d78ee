#include "internal/connector/daemon_service.h"

#include <thread>

#include "internal/connector/daemon.h"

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
                           const ServiceRunFunc& run) {
  report(ServiceStatus{ServiceState::StartPending});

  std::stop_source stop;
  struct fireOnExit {
    std::stop_source& source;
    ~fireOnExit() { source.request_stop(); }
  } fire{stop};
  // Declared after `fire`: the run has ended (and is joined) before the signal fires on the way
  // out, which is harmless then; every way out below has the result first.
  std::jthread worker([&requests, &run, token = stop.get_token()] { requests.PushResult(run(token)); });

  report(ServiceStatus{ServiceState::Running, kAcceptStop | kAcceptShutdown, 0, 0});

  for (;;) {
    ServiceInbox::Item item = requests.Next();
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
  return executeService(requests, report,
                        [this](std::stop_token stop) { return runDaemonContext(stop, cfg); });
}

}  // namespace connector
