#pragma once

#include <chrono>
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

// Runs a tool with separate arguments and waits for it, capturing its combined output. On Windows
// a system tool's name means the tool in the system's folders (SystemToolPath); any other bare
// name is looked up on PATH (never in the current folder), as every name is on the Linux host,
// where winsim's tools stand on PATH. A name with a folder part is used as it is. Fails only when the tool cannot be started (the error is the start failure's text).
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

// The full path of a Windows tool the program runs by name (sc.exe, tasklist, cmd.exe, powershell,
// explorer.exe; any letter case, ".exe" optional), in the system folder (GetSystemDirectoryW) or,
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

// ---- Windows services and loopback ports ---------------------------------------------------

struct WindowsServiceStatus {
  std::string Name;
  bool Exists = false;
  bool Running = false;
  std::string StartType;  // the trimmed START_TYPE line of `sc.exe qc`, or empty
};

// `sc.exe query` (and `qc`). A missing service is Exists=false with no error.
std::pair<WindowsServiceStatus, Status> QueryWindowsService(const std::string& name);

// `sc.exe start <name>`; a service that already runs ("FAILED 1056") counts as started.
Status startNamedWindowsService(Logger& logger, const std::string& name);

// A TCP connection to 127.0.0.1:port within the probe time-out (2 s).
bool IsTCPPortListening(int port);

// Probes at once, then every 1.5 s until the port listens or the time-out passes.
Status WaitForPort(Logger& logger, int port, std::chrono::milliseconds timeout);

}  // namespace connector
