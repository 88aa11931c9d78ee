#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "build_config.h"
#include "internal/connector/admin.h"
#include "internal/connector/cli.h"
#include "internal/connector/command.h"
#include "internal/connector/daemon.h"
#include "internal/connector/entry_platform.h"
#include "internal/connector/flags.h"
#include "internal/connector/win_text.h"

namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Daemon mode: parse the flags after "daemon" and run until the daemon stops.
int runDaemonMode(const std::vector<std::string>& argv) {
  connector::UseParentConsole();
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

// The commands for scripts (install, status, uninstall): the built-in values, the console the
// program was started from, and the command's exit code.
int runCommandMode(connector::RunMode mode, const std::vector<std::string>& argv) {
  connector::UseParentConsole();
  // Unbuffered, like the log lines the install writes between them.
  const auto writeTo = [](int fd) {
    return [fd](std::string_view text) { (void)!::write(fd, text.data(), static_cast<unsigned>(text.size())); };
  };
  const connector::CommandLineOptions options{
      .defaultInstallRoot = connector::DefaultInstallRoot(),
      .apiBase = connector::build::kDefaultAPIBase,
      .cloudflaredURL = connector::build::kCloudflaredURL,
      .cloudflaredSHA256 = connector::build::kCloudflaredSHA256,
      .supportEmail = connector::build::kSupportEmail,
      .managedBinarySource = {},
      .isAdmin = connector::IsRunningAsAdmin,
      .relaunchElevated = [&argv] {
        // The elevated copy receives the arguments as one command line: each is quoted, so that
        // an install root with a space stays one argument.
        std::vector<std::string> quoted;
        for (auto it = argv.begin() + 1; it != argv.end(); ++it) quoted.push_back(connector::QuoteWindowsArg(*it));
        return connector::RelaunchAsAdmin(quoted).has_value();
      },
      .hasOutput = connector::HasStandardOutput(),
      .consoleOutput = ::isatty(1) != 0,
      .out = writeTo(1),
      .err = writeTo(2),
  };
  const std::vector<std::string> args(argv.begin() + 2, argv.end());
  switch (mode) {
    case connector::RunMode::Install: return connector::RunInstallCommand(args, options);
    case connector::RunMode::Status: return connector::RunStatusCommand(args, options);
    default: return connector::RunUninstallCommand(args, options);
  }
}

// The title the wizard's window shows, by which a second start finds it.
std::string wizardWindowTitle() {
  App app(AppOptions{});
  return AppWindowOptions(app).title;
}

// GUI mode: make sure we run elevated (or carry on without rights when the relaunch cannot even
// start), then show the setup window until it closes. While one wizard runs, another start only
// brings its window to the front and ends.
int runGUIMode(const std::vector<std::string>& argv) {
  if (!connector::IsRunningAsAdmin()) {
    if (connector::WizardRunning()) {
      connector::ShowRunningWizard(wizardWindowTitle());
      return 0;
    }
    const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    if (connector::RelaunchAsAdmin(args)) return 0;  // the elevated copy takes over
  }
  const auto lock = connector::WizardLock::Acquire();
  if (!lock) {
    connector::ShowRunningWizard(wizardWindowTitle());
    return 0;
  }
  App app(AppOptions{.installRoot = connector::DefaultInstallRoot()});
  if (auto st = RunWindow(app); !st) writeStderr("Error: " + st.error().message() + "\n");
  return 0;
}

}  // namespace

namespace {

int run(const std::vector<std::string>& args) {
  switch (const auto mode = connector::SelectRunMode(args)) {
    case connector::RunMode::Daemon: return runDaemonMode(args);
    case connector::RunMode::GUI: return runGUIMode(args);
    default: return runCommandMode(mode, args);
  }
}

}  // namespace

#ifdef _WIN32
// The command line arrives as UTF-16, so an install root or path outside the ANSI code page
// reaches the program intact; everything inside speaks UTF-8.
int wmain(int argc, wchar_t** argv) {
  // Before anything can load a DLL by name.
  connector::RestrictDllSearch();
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(connector::UTF8FromWide(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
