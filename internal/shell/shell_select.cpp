// Which backend opens the window: GTK where it is built, the system browser where it is not
// (Windows) or where ELVO_SHELL=browser asks for it, so that the same program and the same tests
// can run through either on Linux.

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "internal/shell/backends.h"
#include "internal/shell/shell.h"

namespace shell {
namespace {

bool browserWanted() {
  if (!gtk::Built()) return true;
  const char* wanted = std::getenv("ELVO_SHELL");
  return wanted != nullptr && std::string_view(wanted) == "browser";
}

// The backend of the window last opened: the handles of the two backends are different objects,
// so a handle goes only to the backend that made it. One window runs at a time.
enum class backend { none, gtk, browser };
std::atomic<backend> gBackend{backend::none};

}  // namespace

connector::Status Run(const WindowOptions& options) {
  if (browserWanted()) {
    gBackend = backend::browser;
    return browser::Run(options);
  }
  gBackend = backend::gtk;
  return gtk::Run(options);
}

void EmitEvent(Context* ctx, const std::string& name, const connector::Json& payload) {
  if (ctx == nullptr) return;
  if (browser::Owns(ctx)) return browser::EmitEvent(ctx, name, payload);
  if (gBackend == backend::gtk) gtk::EmitEvent(ctx, name, payload);
}

void OpenURL(Context* ctx, const std::string& url) {
  if (ctx == nullptr) return;
  if (browser::Owns(ctx)) return browser::OpenURL(ctx, url);
  if (gBackend == backend::gtk) gtk::OpenURL(ctx, url);
}

void Quit(Context* ctx) {
  if (ctx == nullptr) return;
  if (browser::Owns(ctx)) return browser::Quit(ctx);
  if (gBackend == backend::gtk) gtk::Quit(ctx);
}

}  // namespace shell
