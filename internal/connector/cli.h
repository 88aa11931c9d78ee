#pragma once

// The commands an office's IT provider runs from a script, a remote-management tool, Intune or a
// Group Policy start-up script, with no window and no one at the screen:
//
//   install --setup-code CODE [--install-root DIR] [--api-base URL] [--wait-for-customer-key MINUTES] [--reinstall]
//   status [--json] [--install-root DIR]
//   uninstall [--install-root DIR]
//
// They run the same install and uninstall as the setup window, print one line per step, and end
// with exit codes a script can act on (see each command's help).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace connector {

// Exit codes of the commands.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotInstalled = 2;       // status: nothing installed under the root
inline constexpr int kExitKeyNotConfirmed = 3;    // install: done, the customer key not confirmed in time

// What the commands take from the build and the process. The program passes its built-in values;
// tests point the commands at a simulated cloud and capture what they print.
struct CommandLineOptions {
  std::string defaultInstallRoot;
  std::string apiBase;  // the built-in cloud API base; --api-base replaces it
  std::string cloudflaredURL;
  std::string cloudflaredSHA256;
  std::string supportEmail;
  // Where the managed copy of the program comes from; empty means the running program.
  std::string managedBinarySource;
  // Whether the process runs elevated or as SYSTEM.
  std::function<bool()> isAdmin;
  // The uninstall started by Settings' Apps & Features without administrator rights (the rights of
  // the user who clicked, and no console to say anything in) asks for them as the setup window
  // does: relaunchElevated starts an elevated copy with the same command line and says whether it
  // could. A start with some output to report to (a console, a file) never does.
  std::function<bool()> relaunchElevated;
  bool hasOutput = true;
  // Whether standard output is a console someone reads (not a file or a pipe a tool collects):
  // only there is the customer key shown whole.
  bool consoleOutput = false;
  // Standard output and standard error. The install's own log lines reach standard output through
  // the run log, whatever these are.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Each takes the arguments after its command word and returns the process's exit code.
int RunInstallCommand(const std::vector<std::string>& args, const CommandLineOptions& options);
int RunStatusCommand(const std::vector<std::string>& args, const CommandLineOptions& options);
int RunUninstallCommand(const std::vector<std::string>& args, const CommandLineOptions& options);

// A setup code as the setup window sends it: letters and digits only, upper case, dashes after the
// 4th and 8th character ("elvo e2e1 00000001" -> "ELVO-E2E1-00000001"). Empty when the text does
// not hold 12 to 16 letters and digits.
std::string FormatSetupCode(std::string_view raw);

}  // namespace connector
