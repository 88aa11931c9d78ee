// A stand-in for the tunnel client in the Wine install proof. It answers the calls the installer
// makes of the real one and nothing more: `service install <token>` registers this program as the
// "cloudflared" service with the service manager, `service uninstall` removes that service, and
// started by the service manager it runs until told to stop. It opens no connection and keeps the
// token nowhere.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kServiceName[] = L"cloudflared";

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStopped = nullptr;

void report(DWORD state, DWORD accepts) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepts;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
  ::SetServiceStatus(gStatusHandle, &st);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return ERROR_CALL_NOT_IMPLEMENTED;
  report(SERVICE_STOP_PENDING, 0);
  ::SetEvent(gStopped);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  gStatusHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, onControl, nullptr);
  if (gStatusHandle == nullptr) return;
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  ::WaitForSingleObject(gStopped, INFINITE);
  report(SERVICE_STOPPED, 0);
}

int fail(const char* what) {
  std::fprintf(stderr, "%s failed: error %lu\n", what, ::GetLastError());
  return 1;
}

int install() {
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return fail("GetModuleFileName");
  const std::wstring commandLine = L"\"" + std::wstring(self) + L"\" tunnel run";
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (scm == nullptr) return fail("OpenSCManager");
  SC_HANDLE svc = ::CreateServiceW(scm, kServiceName, L"Cloudflared agent", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                   commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  const int rc = svc == nullptr ? fail("CreateService") : 0;
  if (svc != nullptr) ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  if (rc == 0) std::printf("cloudflared service installed\n");
  return rc;
}

int uninstall() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return fail("OpenSCManager");
  SC_HANDLE svc = ::OpenServiceW(scm, kServiceName, DELETE);
  int rc = 0;
  if (svc == nullptr) {
    rc = fail("OpenService");
  } else {
    if (!::DeleteService(svc)) rc = fail("DeleteService");
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  if (rc == 0) std::printf("cloudflared service removed\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string a1 = argc > 1 ? argv[1] : "", a2 = argc > 2 ? argv[2] : "";
  if (a1 == "service" && a2 == "install" && argc == 4) return install();
  if (a1 == "service" && a2 == "uninstall") return uninstall();
  if (a1 == "tunnel" && a2 == "run") {
    gStopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t name[] = L"cloudflared";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : fail("StartServiceCtrlDispatcher");
  }
  std::fprintf(stderr, "usage: cloudflared service install TOKEN | service uninstall | tunnel run\n");
  return 2;
}
