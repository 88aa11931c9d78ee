// Writes the self-update script exactly as the daemon does (attempt record included), without
// starting it, so that the Wine proof can run it under cmd.exe and read its exit code. Prints the
// script's path.
//   update_prepare.exe <install root> <staged release> <version tried>
#include <cstdio>

#include "internal/connector/config.h"
#include "internal/connector/updater.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_prepare <install root> <staged release> <version>\n");
    return 2;
  }
  connector::AgentConfig cfg;
  cfg.InstallRoot = argv[1];
  auto script = connector::PrepareSelfUpdate(cfg, argv[2], argv[3]);
  if (!script) {
    std::fprintf(stderr, "%s\n", script.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", script->c_str());
  return 0;
}
