#pragma once

// What the entry point does to its own process before the program proper runs, and the rule of
// one setup wizard at a time. Windows does the work (entry_platform_windows.cpp); on the Linux
// host the window is a development tool, so each of these does nothing there.

#include <optional>
#include <string_view>

namespace connector {

// The first call of the program: from here on a DLL loaded by name comes from System32 only,
// never from the program's own folder (where the wizard usually runs from: Downloads).
void RestrictDllSearch();

// Daemon mode: the program is linked as a window program, so that the setup wizard never opens a
// console window. Started from a console, the daemon writes its lines there all the same; output
// already sent elsewhere (a file, a pipe) stays there, and under the service manager, which has
// no console, nothing changes.
void UseParentConsole();

// Whether anything the program prints can reach anyone: a console it was started from (after
// UseParentConsole), or standard output sent to a file or a pipe. A program started from Settings'
// Apps & Features has neither.
bool HasStandardOutput();

// The one setup wizard of this computer: held for as long as the wizard's window runs, so that a
// second start (a second double-click while the first is still asking for elevation, or another
// administrator's session) does not install into the same folder at the same time.
class WizardLock {
 public:
  // nullopt when another wizard holds it. Where the claim cannot be made at all, the wizard runs
  // without it rather than not at all.
  static std::optional<WizardLock> Acquire();
  WizardLock(WizardLock&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  WizardLock& operator=(WizardLock&&) = delete;
  WizardLock(const WizardLock&) = delete;
  ~WizardLock();

 private:
  explicit WizardLock(void* handle) : handle_(handle) {}
  void* handle_;
};

// Whether a wizard runs already; asked before an elevation prompt, so that a second start does
// not raise one for nothing.
bool WizardRunning();

// Brings the running wizard's window (titled `windowTitle`) to the front, when it is on this
// desktop and can be found; false when it is not (it runs in another user's session, or has not
// opened its window yet).
bool ShowRunningWizard(std::string_view windowTitle);

// Tells the person at the computer something that ends the program and waits until they have
// read it: a message box on Windows, where the program has no console; standard error on the
// Linux host.
void ShowMessage(std::string_view title, std::string_view text);

}  // namespace connector
