#pragma once

// What the browser window needs of the platform (shell_browser_posix.cpp /
// shell_browser_windows.cpp): finding the browser, running it, a throw-away profile folder,
// random secrets, the desktop's URL handler and the message shown when there is no browser.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/connector/error.h"

namespace shell::browser {

// The browser's program, the platform's own choice. On Windows, where the window runs with
// administrator rights, only from places that take those rights to change; on Linux (tests and
// development) ELVO_BROWSER may name it. The error names what was looked for.
connector::Result<std::string> FindBrowser();

// Flags this platform needs besides the common ones.
std::vector<std::string> PlatformFlags();

// The browser's process, which is the window's life: its profile is our own, so it is a process
// of its own and does not hand the window to a browser already running.
class BrowserProcess {
 public:
  // `quiet` sends the browser's own output nowhere.
  static connector::Result<std::unique_ptr<BrowserProcess>> Start(const std::string& program,
                                                                  const std::vector<std::string>& args, bool quiet);
  virtual ~BrowserProcess() = default;
  // The exit code once the process has ended (-1 for a signal), nullopt while it runs. What a
  // process that failed started ends with it; what one that ended with 0 started (it may be a copy
  // that took the window over) is left until Kill.
  virtual std::optional<int> Poll() = 0;
  // Ends it at once, with whatever it started, and waits for it.
  virtual void Kill() = 0;
};

// The browser's throw-away profile: a new empty folder under the system's temporary folder that
// only this program's own user can open, from the moment it exists. On Windows it is held open
// while the window runs, so it cannot be renamed or swapped for a link.
class ProfileDir {
 public:
  static connector::Result<std::unique_ptr<ProfileDir>> Create();
  virtual ~ProfileDir() = default;
  virtual const std::string& Path() const = 0;
  // Removes the folder with everything in it, never following a link out of it. Fails while
  // something inside is still in use (the browser's helpers may take a moment to let go).
  [[nodiscard]] virtual connector::Status Remove() = 0;
};

// `count` bytes from the system's cryptographic random source, as lower-case hex.
connector::Result<std::string> RandomHex(size_t count);

// Hands an http, https or mailto URL to the desktop's default handler, without waiting.
void OpenExternal(const std::string& url);

// Tells the user that there is no browser to show the window in. On Windows a message box offers
// to install Microsoft Edge for the computer from `installerURL` and names the way without a
// window; `message` is the error Run returns. True: a browser has been installed, look again.
// False: the user was told and declined. An error: the install failed (not shown yet), or, on
// the Linux host, `message` itself, which is all the user gets there.
connector::Result<bool> OfferBrowser(const std::string& message, const std::string& installerURL);

}  // namespace shell::browser
