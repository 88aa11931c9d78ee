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
  if (m.run == nullptr) m.error = std::string(kModuleName) + " lacks the window shell's entry point";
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

}  // namespace gtk
}  // namespace shell
