#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "internal/connector/daemon.h"
#include "internal/connector/daemon_service.h"
#include "internal/connector/service_host_windows.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

Error lastError(std::string_view what) {
  return Error(fmt::format("{}: Windows error {}", what, ::GetLastError()));
}

// ---- foreground: console control events --------------------------------------------------------

std::mutex gConsoleMu;
std::stop_source* gConsoleStop = nullptr;  // guarded by gConsoleMu
HANDLE gRunDone = nullptr;                 // guarded by gConsoleMu; set once the run has returned

// Ctrl+C and Ctrl+Break are the interrupt; closing the console, logging off and shutting down
// are the termination request.
BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  HANDLE done = nullptr;
  {
    std::lock_guard lock(gConsoleMu);
    if (gConsoleStop != nullptr) gConsoleStop->request_stop();  // again: no effect
    done = gRunDone;
  }
  // For the last three Windows ends the process as soon as the handler returns; holding on gives
  // the run its time to stop (the system still ends us after its own limit).
  if (done != nullptr &&
      (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)) {
    ::WaitForSingleObject(done, INFINITE);
  }
  return TRUE;
}

// ---- service host ----------------------------------------------------------------------------

// ServiceMain receives no context of ours; the dispatcher runs one service, so one pointer will do.
ServiceHost* gServiceHost = nullptr;

void setStatusLocked(ServiceHost& host, const ServiceStatus& s, DWORD win32ExitCode, DWORD serviceSpecificExitCode) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = win32ExitCode;
  st.dwServiceSpecificExitCode = serviceSpecificExitCode;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  host.current = s;
  host.setStatus(st);
}

// While the service is stop-pending, advances the checkpoint every tick until another state is
// reported, for host.stopTickLimit at most. Woken through host.cv only: the owner requests the stop and then notifies under
// host.mu, so no stop callback runs against this thread (with mingw-w64's runtime, a callback
// racing its own deregistration could leave both threads waiting for good).
void tickWhileStopping(ServiceHost& host, std::stop_token stop) {
  std::unique_lock lock(host.mu);
  std::optional<std::chrono::steady_clock::time_point> stopBegan;
  while (!stop.stop_requested()) {
    if (host.current.state == ServiceState::StopPending) {
      if (!stopBegan) stopBegan = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *stopBegan >= host.stopTickLimit) {
        host.cv.wait(lock, [&] { return stop.stop_requested() || host.current.state != ServiceState::StopPending; });
        continue;
      }
      ServiceStatus s = host.current;
      s.checkPoint = ++host.stopCheckPoint;
      setStatusLocked(host, s, NO_ERROR, 0);
      const auto next = std::chrono::steady_clock::now() + host.stopTick;
      host.cv.wait_until(lock, next, [&] {
        return stop.stop_requested() || std::chrono::steady_clock::now() >= next;
      });
    } else {
      host.cv.wait_for(lock, std::chrono::milliseconds(200), [&] {
        return stop.stop_requested() || host.current.state == ServiceState::StopPending;
      });
    }
  }
}

// The accept flag that a control needs, or 0 for one that every service must answer.
DWORD acceptFlagFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_INTERROGATE: return 0;
    default: return ~DWORD{0};  // device events, session changes and the rest: never accepted
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  ServiceHost* host = gServiceHost;
  if (host == nullptr) return;
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(L"ElvoDentalConnect", ServiceControlHandler, host);
  if (handle == nullptr) return;
  host->setStatus = [handle](const SERVICE_STATUS& st) {
    SERVICE_STATUS copy = st;
    ::SetServiceStatus(handle, &copy);
  };

  std::vector<std::string> args;
  // The argument vector comes from the service manager; a missing entry counts as empty.
  for (DWORD i = 0; i < argc; ++i) {
    args.push_back(argv[i] != nullptr ? UTF8FromWide(argv[i]) : std::string());
  }
  RunServiceHost(*host, args);
}

}  // namespace

void ReportServiceStatus(ServiceHost& host, ServiceStatus s, DWORD win32ExitCode, DWORD serviceSpecificExitCode) {
  std::lock_guard lock(host.mu);
  // A pending state without a wait hint and a moving checkpoint reads as a hung service; the
  // stop-pending ticker keeps the checkpoint moving while the workers wind down.
  if (s.state == ServiceState::StopPending) {
    s.waitHint = kServiceWaitHintMs;
    s.checkPoint = ++host.stopCheckPoint;
  } else if (s.state == ServiceState::StartPending) {
    s.waitHint = kServiceWaitHintMs;
    s.checkPoint = 1;
  }
  setStatusLocked(host, s, win32ExitCode, serviceSpecificExitCode);
  host.cv.notify_all();
}

// Runs on the dispatcher's thread: hand every request to Execute, in order, with the current
// status (which INTERROGATE reports again).
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID context) {
  auto* host = static_cast<ServiceHost*>(context);
  ServiceStatus current;
  {
    std::lock_guard lock(host->mu);
    current = host->current;
  }
  // A control we did not announce is refused, as the service manager expects, rather than
  // silently taken.
  const DWORD needs = acceptFlagFor(control);
  if (needs != 0 && (needs == ~DWORD{0} || (current.accepts & needs) == 0)) return ERROR_CALL_NOT_IMPLEMENTED;
  host->inbox.PushRequest(ServiceChangeRequest{control, current});
  return NO_ERROR;
}

void RunServiceHost(ServiceHost& host, const std::vector<std::string>& args) {
  ServiceExit exit;
  {
    std::jthread ticker([&host](std::stop_token stop) { tickWhileStopping(host, stop); });
    exit = host.execute(args, host.inbox, [&host](const ServiceStatus& s) { ReportServiceStatus(host, s); });
    ticker.request_stop();
    { std::lock_guard lock(host.mu); }
    host.cv.notify_all();
  }
  // A service-specific failure lets the recovery actions registered with the service restart it.
  DWORD win32 = exit.exitCode;
  DWORD specific = 0;
  if (exit.serviceSpecific) {
    win32 = ERROR_SERVICE_SPECIFIC_ERROR;
    specific = exit.exitCode;
  }
  ReportServiceStatus(host, ServiceStatus{ServiceState::Stopped}, win32, specific);
}

Status RunDaemonForeground(const AgentConfig& cfg) {
  std::stop_source stop;
  // Never closed: a handler thread may still wait on it while the process ends.
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) return Fail(lastError("create event"));
  {
    std::lock_guard lock(gConsoleMu);
    if (gConsoleStop != nullptr) return Fail("the daemon is already running in this process");
    gConsoleStop = &stop;
    gRunDone = done;
  }
  if (!::SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    const Error err = lastError("set console control handler");
    std::lock_guard lock(gConsoleMu);
    gConsoleStop = nullptr;
    gRunDone = nullptr;
    return Fail(err);
  }

  Status result = runDaemonContext(stop.get_token(), cfg);

  ::SetEvent(done);
  ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
  {
    std::lock_guard lock(gConsoleMu);
    gConsoleStop = nullptr;
    gRunDone = nullptr;
  }
  stop.request_stop();
  return result;
}

Result<bool> runServiceDispatcher(const AgentConfig& cfg) {
  windowsDaemonService service{cfg};
  ServiceHost host;
  host.execute = [&service](const std::vector<std::string>& args, ServiceInbox& requests,
                            const ServiceStatusFunc& report) { return service.Execute(args, requests, report); };
  gServiceHost = &host;
  wchar_t name[] = L"ElvoDentalConnect";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Returns when the service has stopped; a process the service manager did not start is turned
  // away at once.
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
  gServiceHost = nullptr;
  if (ok) return true;
  if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
  return Fail(Error(fmt::format("start service dispatcher: Windows error {}", code)));
}

}  // namespace connector
