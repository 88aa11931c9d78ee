// The entry points of the GTK/WebKitGTK window shell when it is built as a module of its own
// (libelvoshell-gtk.so), loaded only when a window is opened, so that the daemon never maps the
// toolkit. Plain C names, so the loader finds them with dlsym.

#include "internal/shell/backends.h"

#define ELVOSHELL_EXPORT extern "C" __attribute__((visibility("default")))

ELVOSHELL_EXPORT void elvoshellGtkRun(const shell::WindowOptions* options, connector::Status* out) {
  *out = shell::gtk::Run(*options);
}

ELVOSHELL_EXPORT void elvoshellGtkEmitEvent(shell::Context* ctx, const std::string* name, const connector::Json* payload) {
  shell::gtk::EmitEvent(ctx, *name, *payload);
}

ELVOSHELL_EXPORT void elvoshellGtkOpenURL(shell::Context* ctx, const std::string* url) { shell::gtk::OpenURL(ctx, *url); }

ELVOSHELL_EXPORT void elvoshellGtkQuit(shell::Context* ctx) { shell::gtk::Quit(ctx); }
