// Which backend opens the window: GTK where it is built, the system browser where it is not
// (Windows) or where ELVO_SHELL=browser asks for it, so that the same program and the same tests
// can run through either on Linux.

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

}  // namespace

connector::Status Run(const WindowOptions& options) {
  return browserWanted() ? browser::Run(options) : gtk::Run(options);
}

}  // namespace shell
