#pragma once

// The window shell's backends behind shell.h. The program sees one shell; which backend runs a
// window is chosen when Run is called (shell_select.cpp):
//   gtk      GTK/WebKitGTK, in this process (Linux; absent from builds without it).
//   browser  the system's Chromium-family browser in app mode, talking to this process over a
//            guarded loopback bridge (Windows; on Linux with Debian's Chromium when asked for).

#include <string>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"
#include "internal/shell/shell.h"

namespace shell {

namespace gtk {
// False in builds without the GTK backend (Windows, or ELVO_BUILD_SHELL off).
bool Built();
[[nodiscard]] connector::Status Run(const WindowOptions& options);
void EmitEvent(Context* ctx, const std::string& name, const connector::Json& payload);
void OpenURL(Context* ctx, const std::string& url);
void Quit(Context* ctx);
}  // namespace gtk

namespace browser {
[[nodiscard]] connector::Status Run(const WindowOptions& options);
// Whether the handle is a window of this backend that is still open.
bool Owns(const Context* ctx);
void EmitEvent(Context* ctx, const std::string& name, const connector::Json& payload);
void OpenURL(Context* ctx, const std::string& url);
void Quit(Context* ctx);
}  // namespace browser

}  // namespace shell
