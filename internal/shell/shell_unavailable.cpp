// Builds without a window shell (ELVO_BUILD_SHELL=OFF): the program still links and reports the
// missing window the way any other start-up failure of the window is reported.

#include "internal/shell/shell.h"

namespace shell {

class Context {};

connector::Status Run(const WindowOptions&) {
  return connector::Fail("this build has no window shell");
}

void EmitEvent(Context*, const std::string&, const connector::Json&) {}
void OpenURL(Context*, const std::string&) {}
void Quit(Context*) {}

}  // namespace shell
