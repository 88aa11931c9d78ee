#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "app.h"
#include "build_config.h"
#include "internal/connector/admin.h"
#include "internal/connector/cli.h"
#include "internal/connector/command.h"
#include "internal/connector/daemon.h"
#include "internal/connector/entry_platform.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/flags.h"
#include "internal/connector/log.h"
#include "internal/connector/self_exe.h"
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
      .relaunchElevated = [&argv]() -> bool {
        // The elevated copy gets the same command; RelaunchAsAdmin quotes each argument.
        auto self = connector::OwnExecutablePath();
        if (!self) return false;
        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        return connector::RelaunchAsAdmin(*self, args).outcome == connector::RelaunchOutcome::Started;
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

// The title the wizard's window shows, by which a second start finds it, and which its message
// boxes carry.
std::string wizardWindowTitle() {
  App app(AppOptions{});
  return AppWindowOptions(app).title;
}

// Where a wizard that ends on a failure writes it: the install root's logs folder once it runs
// with administrator rights; without them the user's temporary folder, since a folder the user
// made in the program data folder would be theirs to change before the install.
std::string failureLogRoot(bool withRights) {
  if (withRights) return connector::DefaultInstallRoot();
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  const auto text = temp.u8string();
  return connector::JoinPath(std::string(text.begin(), text.end()), connector::kInstallFolderName);
}

// Every end of GUI mode on a failure: written to a log, and shown with the place of that log,
// unless the user has been told already.
void reportFailure(const std::string& message, bool withRights, bool alreadyShown = false) {
  std::string where;
  const std::string root = failureLogRoot(withRights);
  auto log = root.empty() ? connector::Result<std::unique_ptr<connector::Logger>>(
                                connector::Fail("no temporary folder"))
                          : connector::Logger::NewLogger(root);
  if (log) {
    (*log)->Error("setup ended: " + message);
    where = "The log of this start is " + (*log)->Path() + ".";
    (void)(*log)->Close();
  } else {
    where = "No log could be written: " + log.error().message() + ".";
  }
  if (alreadyShown) return;
  connector::ShowMessage(wizardWindowTitle(),
                         "ElvoDental Connect setup has ended:\n\n" + message + "\n\n" + where);
}

// A second wizard found no window of the first to bring forward: it runs in another session (a
// second administrator over Remote Desktop) or is still starting.
void reportAlreadyRunning() {
  connector::ShowMessage(wizardWindowTitle(),
                         "ElvoDental Connect setup is already running on this computer, perhaps in another "
                         "user's session. Only one setup can run at a time: finish or close that one first.");
}

// GUI mode: make sure we run elevated, then show the setup window until it closes. While one
// wizard runs, another start only brings its window to the front and ends. Nothing here ends
// without saying why.
int runGUIMode(const std::vector<std::string>& argv) {
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const bool probe = connector::IsRunningAsAdmin();
  const connector::TokenRights token = connector::CurrentTokenRights();
  const bool withRights = probe || token.elevated || token.administrator;
  if (connector::DecideElevation(probe, token, connector::IsElevatedCopy(args)) ==
      connector::ElevationStep::Relaunch) {
    if (connector::WizardRunning()) {
      if (!connector::ShowRunningWizard(wizardWindowTitle())) reportAlreadyRunning();
      return 0;
    }
    auto self = connector::OwnExecutablePath();
    if (!self) {
      reportFailure(connector::Wrap("cannot find own executable", self.error()).message(), false);
      return 0;
    }
    const connector::Relaunch relaunch = connector::RelaunchAsAdmin(*self, args);
    switch (relaunch.outcome) {
      case connector::RelaunchOutcome::Started:
        return 0;  // the elevated copy takes over
      case connector::RelaunchOutcome::Refused:
        reportFailure("Setup needs administrator rights\xe2\x80\xa6 Windows did not give them (" + relaunch.detail +
                          "). Start setup again and answer Yes when Windows asks, or ask the person who "
                          "looks after this computer to start it.",
                      false);
        return 0;
      case connector::RelaunchOutcome::Failed:
        // Without the prompt the wizard carries on with the rights it has; the steps that need
        // more say so on the page. The log keeps why.
        reportFailure("cannot ask for administrator rights: " + relaunch.detail, false, true);
        break;
    }
  }
  const auto lock = connector::WizardLock::Acquire();
  if (!lock) {
    if (!connector::ShowRunningWizard(wizardWindowTitle())) reportAlreadyRunning();
    return 0;
  }
  AppOptions options{.installRoot = connector::DefaultInstallRoot()};
  // Started from another computer's share, this copy may lose its own file (the drive letter is
  // the user's, the share may go): the managed copy is taken from a local copy made now.
  std::string localCopy;
  if (auto self = connector::OwnExecutablePath(); self && connector::IsOnNetwork(*self)) {
    auto copied = connector::CopyToAdministratorsOnlyFolder(*self);
    if (!copied) {
      reportFailure(copied.error().message(), withRights);
      return 0;
    }
    localCopy = *copied;
    options.managedBinarySource = localCopy;
  }
  App app(std::move(options));
  const auto st = RunWindow(app);
  if (!localCopy.empty()) connector::RemoveLocalCopy(localCopy);
  if (!st) reportFailure(st.error().message(), withRights, st.error().Is(connector::ErrorKind::Reported));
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
