// The window shell as the program sees it on this host: the GTK/WebKitGTK backend lives in
// libelvoshell-gtk.so beside the executable and is loaded the first time a window opens. The
// daemon never gets here, so it never maps the toolkit's libraries.

#include <dlfcn.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/self_exe.h"
#include "internal/shell/backends.h"
#include "internal/shell/shell.h"

namespace shell {
namespace {

constexpr const char* kModuleName = "libelvoshell-gtk.so";

struct gtkModule {
  void (*run)(const WindowOptions*, connector::Status*) = nullptr;
  void (*emitEvent)(Context*, const std::string*, const connector::Json*) = nullptr;
  void (*openURL)(Context*, const std::string*) = nullptr;
  void (*quit)(Context*) = nullptr;
  std::string error;
};

gtkModule load() {
  gtkModule m;
  auto exe = connector::OwnExecutablePath();
  if (!exe) {
    m.error = exe.error().message();
    return m;
  }
  const std::string path = connector::JoinPath(connector::ParentDir(*exe), kModuleName);
  // Kept loaded for the life of the process: the toolkit cannot be unloaded safely.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    m.error = why != nullptr ? why : path;
    return m;
  }
  m.run = reinterpret_cast<decltype(m.run)>(::dlsym(handle, "elvoshellGtkRun"));
  m.emitEvent = reinterpret_cast<decltype(m.emitEvent)>(::dlsym(handle, "elvoshellGtkEmitEvent"));
  m.openURL = reinterpret_cast<decltype(m.openURL)>(::dlsym(handle, "elvoshellGtkOpenURL"));
  m.quit = reinterpret_cast<decltype(m.quit)>(::dlsym(handle, "elvoshellGtkQuit"));
  if (m.run == nullptr || m.emitEvent == nullptr || m.openURL == nullptr || m.quit == nullptr) {
    m = gtkModule{};
    m.error = std::string(kModuleName) + " lacks the window shell's entry points";
  }
  return m;
}

const gtkModule& module() {
  static const gtkModule m = load();
  return m;
}

}  // namespace

namespace gtk {

bool Built() { return true; }

connector::Status Run(const WindowOptions& options) {
  const gtkModule& m = module();
  if (m.run == nullptr) return connector::Fail("load the window shell: " + m.error);
  connector::Status st;
  m.run(&options, &st);
  return st;
}

// The calls below only ever come with a Context that Run handed out, so the module is loaded.
void EmitEvent(Context* ctx, const std::string& name, const connector::Json& payload) {
  if (const gtkModule& m = module(); m.emitEvent != nullptr) m.emitEvent(ctx, &name, &payload);
}

void OpenURL(Context* ctx, const std::string& url) {
  if (const gtkModule& m = module(); m.openURL != nullptr) m.openURL(ctx, &url);
}

void Quit(Context* ctx) {
  if (const gtkModule& m = module(); m.quit != nullptr) m.quit(ctx);
}

}  // namespace gtk
}  // namespace shell
