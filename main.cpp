#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "build_config.h"
#include "internal/connector/admin.h"
#include "internal/connector/daemon.h"
#include "internal/connector/flags.h"

namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Daemon mode: parse the flags after "daemon" and run until the daemon stops.
int runDaemonMode(const std::vector<std::string>& argv) {
  const std::vector<std::string> args(argv.begin() + 2, argv.end());
  auto parsed = connector::ParseDaemonFlags(args, connector::DefaultInstallRoot(),
                                            connector::build::kDefaultAPIBase);
  if (!parsed.flags) {
    writeStderr(parsed.stderrText);
    return parsed.exitCode;
  }
  if (auto st = connector::RunDaemonCommand(parsed.flags->installRoot, parsed.flags->apiBase); !st) {
    writeStderr(st.error().message() + "\n");
    return 1;
  }
  return 0;
}

// GUI mode: make sure we run elevated (or carry on without rights when the relaunch cannot even
// start), then show the setup window until it closes.
int runGUIMode(const std::vector<std::string>& argv) {
  if (!connector::IsRunningAsAdmin()) {
    const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    if (connector::RelaunchAsAdmin(args)) return 0;  // the elevated copy takes over
  }
  App app(AppOptions{.installRoot = connector::DefaultInstallRoot()});
  if (auto st = RunWindow(app); !st) writeStderr("Error: " + st.error().message() + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (connector::SelectRunMode(args) == connector::RunMode::Daemon) return runDaemonMode(args);
  return runGUIMode(args);
}
