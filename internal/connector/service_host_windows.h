#pragma once

// The service host between the Windows service manager and executeService: what each reported
// status becomes (wait hints, checkpoints that keep moving while the service stops) and the answer
// to each control. The service manager is reached only through `setStatus`, so the host can be
// driven without one.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/connector/daemon_service.h"

namespace connector {

// How long one stop step may take before the service manager may take us for hung. The daemon
// gives its workers up to 10 s to stop, so the hint covers that with room to spare.
inline constexpr DWORD kServiceWaitHintMs = 15'000;

struct ServiceHost {
  using ExecuteFunc =
      std::function<ServiceExit(const std::vector<std::string>&, ServiceInbox&, const ServiceStatusFunc&)>;

  // Runs the service until it has stopped (windowsDaemonService::Execute).
  ExecuteFunc execute;
  // Hands one status to the service manager (SetServiceStatus with the registered handle).
  std::function<void(const SERVICE_STATUS&)> setStatus;
  // How often the checkpoint moves on while the service is stop-pending, and for how long at most:
  // past that the checkpoint stays, so that the service manager, waiting out the wait hint, can
  // declare a stop that hangs as hung instead of waiting on it for good.
  std::chrono::milliseconds stopTick{1000};
  std::chrono::milliseconds stopTickLimit{20000};

  ServiceInbox inbox;
  std::mutex mu;
  std::condition_variable cv;
  ServiceStatus current;        // last reported, guarded by mu
  uint32_t stopCheckPoint = 0;  // guarded by mu
};

// Reports a status; a pending state gets the wait hint and its next checkpoint.
void ReportServiceStatus(ServiceHost& host, ServiceStatus s, DWORD win32ExitCode = NO_ERROR,
                         DWORD serviceSpecificExitCode = 0);

// The handler registered with RegisterServiceCtrlHandlerExW (context: the ServiceHost). A control
// the service has not announced, or one it never takes, is answered ERROR_CALL_NOT_IMPLEMENTED;
// the rest are queued for the service in order.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// All that ServiceMain does once its handler is registered: runs the service with the checkpoint
// ticker beside it, then reports STOPPED with the exit code the service ended with.
void RunServiceHost(ServiceHost& host, const std::vector<std::string>& args);

}  // namespace connector
