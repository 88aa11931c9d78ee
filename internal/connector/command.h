#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

// ---- process creation (command_posix.cpp / command_windows.cpp) ------------------------------

struct ProcessOptions {
  // Working folder of the child; empty keeps ours.
  std::string workingDir;
  // Child-process attributes that keep console windows from showing (hidden window and
  // CREATE_NO_WINDOW on Windows). Only the file manager opened for the administrator is visible.
  // POSIX hosts have no console windows; there the flag changes nothing.
  bool hidden = true;
};

// Outcome of a tool that ran to completion.
struct CapturedOutput {
  std::string output;  // standard output and standard error together, in the order written
  int exitCode = 0;
  int signal = 0;  // POSIX only: the signal that ended the tool (exitCode is then -1)

  bool Succeeded() const { return exitCode == 0 && signal == 0; }
};

// Why a finished tool counts as failed: "exit status N" (or "signal: <name>" on POSIX).
Error ExitError(const CapturedOutput& run);

// Whether a finished tool ended with the Windows error number `code` as its exit code, which is
// how sc.exe reports a failure whatever language it prints in. A POSIX exit status holds one byte,
// so on this host the simulated tools end with the number's low byte, and that is what is compared.
bool ExitedWithWindowsError(const CapturedOutput& run, uint32_t code);

// Runs a tool with separate arguments and waits for it, capturing its combined output. On Windows
// a system tool's name means the tool in the system's folders (SystemToolPath); any other bare
// name is looked up on PATH (never in the current folder), as every name is on the Linux host,
// where winsim's tools stand on PATH. A name with a folder part is used as it is. Fails only when
// the tool cannot be started (the error is the start failure's text).
Result<CapturedOutput> RunCaptured(const std::string& name, const std::vector<std::string>& args,
                                   const ProcessOptions& options = {});

// Starts a tool without waiting for it and without keeping a handle to it. The tool gets no
// standard streams of ours and outlives us (on POSIX: its own session, adopted by the system, so
// that stopping our service does not end it). Fails only when the tool cannot be started.
Status StartDetached(const std::string& name, const std::vector<std::string>& args,
                     const ProcessOptions& options = {});

// The standard Windows command-line quoting of one argument / a whole argument list, so that the
// tool's own parser gets back exactly the given arguments. Pure; used on every platform.
std::string QuoteWindowsArg(const std::string& arg);
std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// Splits a Windows command line the way the C runtime builds argv: the program name ends at the
// first space or tab outside double quotes (quotes only group there); every later argument follows
// the backslash and quote rules that QuoteWindowsArg writes for. Pure; the simulated service
// manager uses it to start a service's command line.
std::vector<std::string> ParseWindowsCommandLine(std::string_view commandLine);

// ---- system tools ----------------------------------------------------------------------------

// The full path of a Windows tool the program runs by name (sc.exe, tasklist, cmd.exe, reg.exe,
// powershell, explorer.exe; any letter case, ".exe" optional), in the system folder (GetSystemDirectoryW) or,
// for the file manager, the Windows folder. Nothing else: these are found there and never on PATH,
// which a user may have put a folder of their own on. nullopt for any other name. Pure.
std::optional<std::string> SystemToolPath(std::string_view name, std::string_view systemFolder,
                                          std::string_view windowsFolder);

// ---- running tools with logging --------------------------------------------------------------

// Logs "running command: <name> <shown args>", runs the tool hidden, logs its trimmed output as one
// INFO entry and fails with "<name> failed: <cause>" ("exit status N" for a non-zero exit code).
// `display`, when given, is logged in place of the real arguments (secrets stay out of the log).
Status RunCommandWithDisplayArgs(Logger& logger, const std::string& name,
                                 const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& display);
Status RunCommand(Logger& logger, const std::string& name, const std::vector<std::string>& args);
// Logs and runs like RunCommand, but hands back the finished tool's outcome for a caller that
// decides on its exit code; fails only when the tool cannot be started ("<name> failed: <cause>").
Result<CapturedOutput> RunLoggedCommand(Logger& logger, const std::string& name, const std::vector<std::string>& args);

// ---- Windows services and loopback ports ---------------------------------------------------

// The service manager's error numbers the program decides on.
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;

// Whether sc.exe failed with the error number `code`: by its exit code, which is the number on
// every Windows whatever language the tool prints in; failing that (a tool that exits 1 whatever
// went wrong), by the English text "FAILED <code>" in its output.
bool ScFailedWith(const CapturedOutput& run, uint32_t code);


// The state `sc.exe query` reports. Unknown when the output names none of them.
enum class WindowsServiceState { Unknown, Stopped, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };

// A service on its way from one state to another (START_PENDING at boot, STOP_PENDING while its
// workers wind down) is neither up nor down yet: whoever watches it waits for it to settle.
bool IsChangingState(WindowsServiceState state);

struct WindowsServiceStatus {
  std::string Name;
  bool Exists = false;
  bool Running = false;
  std::string StartType;  // the trimmed START_TYPE line of `sc.exe qc`, or empty
  WindowsServiceState State = WindowsServiceState::Unknown;  // as `sc.exe query` reported it
};

// `sc.exe query` (and `qc`). A missing service is Exists=false with no error.
std::pair<WindowsServiceStatus, Status> QueryWindowsService(const std::string& name);

// `sc.exe start <name>`; a service that already runs ("FAILED 1056") counts as started.
Status startNamedWindowsService(Logger& logger, const std::string& name);


// Asks the service manager for the service's state only (no `qc`), logging nothing. A service the
// manager does not know is nullopt; a query that fails otherwise is an error.
Result<std::optional<WindowsServiceState>> QueryWindowsServiceState(const std::string& name);

// The service manager takes its time: a stop request only asks, and a deleted service stays
// registered ("marked for deletion") while its process runs or any program (the Services window)
// holds it open. These wait for the outcome, polling `sc.exe query` (timing().servicePollInterval).
//
// StopWindowsService: `sc.exe stop <name>` through RunCommand (its result ignored: a stopped or
// missing service is fine), the fixed pause, then at most timing().serviceStopWait until the service
// reports STOPPED or is gone. Returns the wait's outcome; callers that must not fail only log it.
Status StopWindowsService(Logger& logger, const std::string& name);
// Waits (bounded) until the service reports STOPPED or no longer exists. A query that fails for
// another reason ends the wait, since nothing more can be learned by asking again.
Status WaitForServiceStopped(Logger& logger, const std::string& name);
// `sc.exe delete <name>` through RunCommand (a missing service, or one already marked for deletion,
// is fine), then at most timing().serviceDeleteWait until the service manager no longer knows it.
// A service still there then fails with ServiceMarkedForDeletionError.
Status DeleteWindowsService(Logger& logger, const std::string& name);
// Waits (bounded) until `sc.exe query` no longer finds the service.
Status WaitForServiceDeleted(Logger& logger, const std::string& name);
// The error for a service that stays registered after its deletion: what keeps it, and what to do.
Error ServiceMarkedForDeletionError(const std::string& name);

// A TCP connection to 127.0.0.1:port within the probe time-out (2 s).
bool IsTCPPortListening(int port);

// Probes at once, then every 1.5 s until the port listens or the time-out passes.
Status WaitForPort(Logger& logger, int port, std::chrono::milliseconds timeout);

namespace detail {
// The state in `sc.exe query` output: its number and name ("4  RUNNING"), which the tool prints
// the same in every language (only the label before them is translated).
WindowsServiceState serviceStateInQuery(std::string_view output);
std::string_view serviceStateName(WindowsServiceState state);
}  // namespace detail

}  // namespace connector
