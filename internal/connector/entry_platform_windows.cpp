#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "internal/connector/entry_platform.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

// Global: one wizard per computer, not per session, since every session installs into the same
// folder. Creating a global name takes administrator rights, which the wizard has.
constexpr const wchar_t* kWizardMutexName = L"Global\\ElvoDentalConnect.SetupWizard";

// The window class of every Chromium-family browser's top-level windows (Edge and Chrome alike).
constexpr const wchar_t* kBrowserWindowClass = L"Chrome_WidgetWin_1";

bool usableHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Points the C runtime's descriptor `fd` and the process's standard handle at the console.
void bindToConsole(DWORD which, int fd, FILE* stream) {
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY | _O_BINARY);
  if (opened < 0) {
    ::CloseHandle(console);
    return;
  }
  std::fflush(stream);
  if (::_dup2(opened, fd) == 0) ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  ::_close(opened);
}

struct windowSearch {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK matchWizardWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<windowSearch*>(param);
  wchar_t className[64];
  if (::GetClassNameW(window, className, static_cast<int>(std::size(className))) == 0 ||
      std::wstring_view(className) != kBrowserWindowClass) {
    return TRUE;
  }
  // An app window carries the page's title alone; a browser window with a tab of that title adds
  // the browser's name to it.
  wchar_t title[256];
  const int n = ::GetWindowTextW(window, title, static_cast<int>(std::size(title)));
  if (n <= 0 || std::wstring_view(title, static_cast<size_t>(n)) != search->title) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

void RestrictDllSearch() {
  // Taken by name, so that a Windows without it (7 before KB2533623) still starts.
  using setDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto setDirs = kernel == nullptr ? nullptr
                                    : reinterpret_cast<setDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                                          ::GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDirs != nullptr) setDirs(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // At least the current folder leaves the search where the above is missing.
  ::SetDllDirectoryW(L"");
}

void UseParentConsole() {
  const bool out = usableHandle(STD_OUTPUT_HANDLE);
  const bool err = usableHandle(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) bindToConsole(STD_OUTPUT_HANDLE, 1, stdout);
  if (!err) bindToConsole(STD_ERROR_HANDLE, 2, stderr);
}

bool HasStandardOutput() { return usableHandle(STD_OUTPUT_HANDLE); }

std::optional<WizardLock> WizardLock::Acquire() {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kWizardMutexName);
  if (mutex != nullptr) {
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(mutex);
      return std::nullopt;
    }
    return WizardLock(mutex);
  }
  // Refused: either a wizard with other rights holds the name (another user's), or this process
  // may not create global names (it runs without administrator rights).
  if (::GetLastError() == ERROR_ACCESS_DENIED && WizardRunning()) return std::nullopt;
  return WizardLock(nullptr);
}

WizardLock::~WizardLock() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

bool WizardRunning() {
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, kWizardMutexName);
  if (mutex != nullptr) {
    ::CloseHandle(mutex);
    return true;
  }
  // A name this process may not open is there all the same.
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool ShowRunningWizard(std::string_view windowTitle) {
  windowSearch search{WideFromUTF8(windowTitle)};
  ::EnumWindows(matchWizardWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return false;
  if (::IsIconic(search.found)) ::ShowWindow(search.found, SW_RESTORE);
  // This process was just started by the user, so it may hand the foreground on.
  ::SetForegroundWindow(search.found);
  return true;
}

void ShowMessage(std::string_view title, std::string_view text) {
  ::MessageBoxW(nullptr, WideFromUTF8(text).c_str(), WideFromUTF8(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace connector
