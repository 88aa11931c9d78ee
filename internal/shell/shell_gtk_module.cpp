// The entry point of the GTK/WebKitGTK window shell when it is built as a module of its own
// (libelvoshell-gtk.so), loaded only when a window is opened, so that the daemon never maps the
// toolkit. A plain C name, so the loader finds it with dlsym. The window's dispatcher comes from
// the program itself (the module resolves it against the executable), so the handle it hands out
// is the program's own type and needs no entry points of its own.

#include "internal/shell/backends.h"

#define ELVOSHELL_EXPORT extern "C" __attribute__((visibility("default")))

ELVOSHELL_EXPORT void elvoshellGtkRun(const shell::WindowOptions* options, connector::Status* out) {
  *out = shell::gtk::Run(*options);
}
