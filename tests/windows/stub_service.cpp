// A Windows service that is not the daemon: it runs until stopped and never writes the update
// health marker, and it takes five seconds to stop (reporting STOP_PENDING with checkpoints
// meanwhile), far longer than the update script's old fixed two-second pause. The Wine proof uses
// it both as a new release that never proves itself and as a running program that is slow to stop.
// When it has stopped it leaves "stub-stopped" beside itself.
#include <windows.h>

#include <string>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopRequested = nullptr;
SERVICE_STATUS status{};

void report(DWORD state, DWORD checkpoint, DWORD waitHint) {
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = checkpoint;
  status.dwWaitHint = waitHint;
  ::SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    ::SetEvent(stopRequested);
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

std::wstring besideSelf(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1) + name;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  statusHandle = ::RegisterServiceCtrlHandlerExW(L"", handler, nullptr);
  if (statusHandle == nullptr) return;
  report(SERVICE_RUNNING, 0, 0);
  ::WaitForSingleObject(stopRequested, INFINITE);
  for (DWORD i = 1; i <= 5; ++i) {
    report(SERVICE_STOP_PENDING, i, 2000);
    ::Sleep(1000);
  }
  HANDLE f = ::CreateFileW(besideSelf(L"stub-stopped").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
  report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main() {
  stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
