// Builds without the GTK/WebKitGTK backend (Windows, or ELVO_BUILD_SHELL=OFF): every window is
// the system browser's (shell_select.cpp), and this is never reached.

#include "internal/shell/backends.h"

namespace shell::gtk {

bool Built() { return false; }

connector::Status Run(const WindowOptions&) { return connector::Fail("this build has no GTK window shell"); }

}  // namespace shell::gtk
