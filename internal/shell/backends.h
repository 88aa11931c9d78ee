#pragma once

// The window shell's backends behind shell.h. The program sees one shell; which backend runs a
// window is chosen when Run is called (shell_select.cpp):
//   gtk      GTK/WebKitGTK, in this process (Linux; absent from builds without it).
//   browser  the system's Chromium-family browser in app mode, talking to this process over a
//            guarded loopback bridge (Windows; on Linux with Debian's Chromium when asked for).
// Each runs its window with a dispatcher of its own (dispatcher.h), which is also the handle the
// program holds; the program's calls through that handle go to the dispatcher, never to a backend.

#include "internal/connector/error.h"
#include "internal/shell/shell.h"

namespace shell {

namespace gtk {
// False in builds without the GTK backend (Windows, or ELVO_BUILD_SHELL off).
bool Built();
[[nodiscard]] connector::Status Run(const WindowOptions& options);
}  // namespace gtk

namespace browser {
[[nodiscard]] connector::Status Run(const WindowOptions& options);
}  // namespace browser

}  // namespace shell
