// Running Windows tools and reading service and port state: the parts that are the same on every
// platform. Process creation and the TCP probe live in command_posix.cpp / command_windows.cpp.

#include "internal/connector/command.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "internal/connector/strings.h"
#include "internal/connector/timing.h"

namespace connector {
namespace {

bool isArgSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---- system tools ----------------------------------------------------------------------------

std::optional<std::string> SystemToolPath(std::string_view name, std::string_view systemFolder,
                                          std::string_view windowsFolder) {
  struct tool {
    const char* name;
    bool inWindowsFolder;
    const char* file;  // below the folder
  };
  static constexpr tool kTools[] = {
      {"sc", false, "sc.exe"},
      {"tasklist", false, "tasklist.exe"},
      {"cmd", false, "cmd.exe"},
      {"reg", false, "reg.exe"},
      {"powershell", false, "WindowsPowerShell\\v1.0\\powershell.exe"},
      {"explorer", true, "explorer.exe"},
  };
  std::string_view base = name;
  if (base.size() > 4 && EqualFoldASCII(base.substr(base.size() - 4), ".exe")) base.remove_suffix(4);
  for (const auto& t : kTools) {
    if (!EqualFoldASCII(base, t.name)) continue;
    std::string folder(t.inWindowsFolder ? windowsFolder : systemFolder);
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + t.file;
  }
  return std::nullopt;
}

// ---- quoting -------------------------------------------------------------------------------

std::string QuoteWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  const bool enclose = arg.find_first_of(" \t") != std::string::npos;
  if (!enclose && arg.find('"') == std::string::npos) return arg;

  std::string out;
  out.reserve(arg.size() + 8);
  if (enclose) out += '"';
  size_t backslashes = 0;  // the run of backslashes just copied
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        // The run before a quote is doubled, and the quote itself gets one more backslash.
        out.append(backslashes + 1, '\\');
      }
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // A run at the end stands before our closing quote, so it is doubled as well.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The C runtime reads the program name without backslash escapes (a path cannot hold a double
  // quote), so it is only enclosed in quotes when it holds a space or tab.
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
    line = "\"" + program + "\"";
  } else {
    line = program;
  }
  for (const auto& arg : args) {
    line += ' ';
    line += QuoteWindowsArg(arg);
  }
  return line;
}

std::vector<std::string> ParseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> argv;
  size_t i = 0;
  const size_t n = line.size();

  // Program name: quotes toggle grouping; backslashes are plain characters.
  while (i < n && isArgSpace(line[i])) ++i;
  if (i == n) return argv;
  {
    std::string program;
    bool quoted = false;
    for (; i < n; ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (isArgSpace(c) && !quoted) {
        break;
      } else {
        program += c;
      }
    }
    argv.push_back(std::move(program));
  }

  for (;;) {
    while (i < n && isArgSpace(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      size_t backslashes = 0;
      while (i < n && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';  // an escaped quote
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside a quoted part is one literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      if (i == n) break;
      if (isArgSpace(line[i]) && !quoted) break;
      arg += line[i++];
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

// ---- running tools with logging --------------------------------------------------------------

namespace {

// A tool may echo its arguments back (an error that quotes the command line, a usage text), so
// every hidden argument is replaced in its output by what the log shows in its place, the longest
// first so that a secret containing another is never half replaced.
std::string scrubHiddenArgs(std::string output, const std::vector<std::string>& args,
                            const std::vector<std::string>& display) {
  std::vector<std::pair<std::string, std::string>> hidden;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string shown = i < display.size() ? display[i] : "[REDACTED]";
    if (!args[i].empty() && args[i] != shown) hidden.emplace_back(args[i], shown);
  }
  std::stable_sort(hidden.begin(), hidden.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [secret, shown] : hidden) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = output.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      out.append(output, from, at - from);
      out += shown;
    }
    out.append(output, from);
    output = std::move(out);
  }
  return output;
}

}  // namespace

namespace {

Result<CapturedOutput> runLogged(Logger& logger, const std::string& name, const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& display) {
  const std::vector<std::string>& shown = display ? *display : args;
  logger.Info(fmt::format("running command: {} {}", name, Join(shown, " ")));

  auto run = RunCaptured(name, args);
  // Only the tool name goes into the error: the arguments may hold a secret, and the output has
  // already been logged.
  if (!run) return Fail(Wrap(name + " failed", run.error()));
  // Whatever the tool printed is one entry, even when only white space was printed.
  if (!run->output.empty()) {
    logger.Info(TrimSpace(display ? scrubHiddenArgs(run->output, args, *display) : run->output));
  }
  return run;
}

}  // namespace

Status RunCommandWithDisplayArgs(Logger& logger, const std::string& name,
                                 const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& display) {
  auto run = runLogged(logger, name, args, display);
  if (!run) return Fail(run.error());
  if (!run->Succeeded()) return Fail(Wrap(name + " failed", ExitError(*run)));
  return Ok();
}

Result<CapturedOutput> RunLoggedCommand(Logger& logger, const std::string& name,
                                        const std::vector<std::string>& args) {
  return runLogged(logger, name, args, std::nullopt);
}

Status RunCommand(Logger& logger, const std::string& name, const std::vector<std::string>& args) {
  return RunCommandWithDisplayArgs(logger, name, args, std::nullopt);
}

// ---- Windows services ----------------------------------------------------------------------

bool ScFailedWith(const CapturedOutput& run, uint32_t code) {
  if (run.Succeeded()) return false;
  if (ExitedWithWindowsError(run, code)) return true;
  return Contains(run.output, fmt::format("FAILED {}", code));
}

namespace {

// A missing service: exit code 1060, or in English output "does not exist" or "failed 1060" in any
// letter case.
bool serviceMissing(const CapturedOutput& run) {
  if (run.Succeeded()) return false;
  if (ExitedWithWindowsError(run, kErrorServiceDoesNotExist)) return true;
  const std::string lower = ToLowerASCII(run.output);
  return Contains(lower, "does not exist") || Contains(lower, "failed 1060");
}

Error queryError(const std::string& name, const Result<CapturedOutput>& query) {
  const std::string output = query ? query->output : std::string();
  const Error cause = query ? ExitError(*query) : query.error();
  return WithCause(fmt::format("query {} service state: {} ({})", name, cause.message(), TrimSpace(output)), cause);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

WindowsServiceState serviceStateInQuery(std::string_view output) {
  static constexpr std::pair<std::string_view, WindowsServiceState> kStates[] = {
      {"1  STOPPED", WindowsServiceState::Stopped},
      {"2  START_PENDING", WindowsServiceState::StartPending},
      {"3  STOP_PENDING", WindowsServiceState::StopPending},
      {"4  RUNNING", WindowsServiceState::Running},
      {"5  CONTINUE_PENDING", WindowsServiceState::ContinuePending},
      {"6  PAUSE_PENDING", WindowsServiceState::PausePending},
      {"7  PAUSED", WindowsServiceState::Paused},
  };
  for (const auto& [text, state] : kStates) {
    // The number stands alone after the label's colon and the name ends the word, so that
    // "11  STOPPED" or "4  RUNNING_X" never count.
    for (size_t at = output.find(text); at != std::string_view::npos; at = output.find(text, at + 1)) {
      const bool numberAlone = at == 0 || !isDigit(output[at - 1]);
      const size_t end = at + text.size();
      const bool nameEnds = end == output.size() || !(std::isalnum(static_cast<unsigned char>(output[end])) ||
                                                      output[end] == '_');
      if (numberAlone && nameEnds) return state;
    }
  }
  return WindowsServiceState::Unknown;
}

std::string_view serviceStateName(WindowsServiceState state) {
  switch (state) {
    case WindowsServiceState::Stopped: return "STOPPED";
    case WindowsServiceState::StartPending: return "START_PENDING";
    case WindowsServiceState::StopPending: return "STOP_PENDING";
    case WindowsServiceState::Running: return "RUNNING";
    case WindowsServiceState::ContinuePending: return "CONTINUE_PENDING";
    case WindowsServiceState::PausePending: return "PAUSE_PENDING";
    case WindowsServiceState::Paused: return "PAUSED";
    case WindowsServiceState::Unknown: break;
  }
  return "unknown";
}

}  // namespace detail

bool IsChangingState(WindowsServiceState state) {
  switch (state) {
    case WindowsServiceState::StartPending:
    case WindowsServiceState::StopPending:
    case WindowsServiceState::ContinuePending:
    case WindowsServiceState::PausePending: return true;
    default: return false;
  }
}

std::pair<WindowsServiceStatus, Status> QueryWindowsService(const std::string& name) {
  WindowsServiceStatus status;
  status.Name = name;

  auto query = RunCaptured("sc.exe", {"query", name});
  if (!query || !query->Succeeded()) {
    if (query && serviceMissing(*query)) return {status, Ok()};
    return {status, Fail(queryError(name, query))};
  }

  status.Exists = true;
  status.Running = Contains(query->output, "RUNNING");
  status.State = detail::serviceStateInQuery(query->output);

  // The start type is shown to people only; failing to read it never fails the query.
  auto config = RunCaptured("sc.exe", {"qc", name});
  if (config && config->Succeeded()) {
    for (const auto& line : Split(config->output, '\n')) {
      if (Contains(line, "START_TYPE")) {
        status.StartType = TrimSpace(line);
        break;
      }
    }
  }
  return {status, Ok()};
}

Result<std::optional<WindowsServiceState>> QueryWindowsServiceState(const std::string& name) {
  auto query = RunCaptured("sc.exe", {"query", name});
  if (query && serviceMissing(*query)) return std::optional<WindowsServiceState>();
  if (!query || !query->Succeeded()) return Fail(queryError(name, query));
  return std::optional<WindowsServiceState>(detail::serviceStateInQuery(query->output));
}

Status startNamedWindowsService(Logger& logger, const std::string& name) {
  logger.Info("running command: sc.exe start " + name);
  auto run = RunCaptured("sc.exe", {"start", name});
  const std::string output = run ? TrimSpace(run->output) : std::string();
  if (!output.empty()) logger.Info(output);
  if (run && run->Succeeded()) return Ok();
  if (run && ScFailedWith(*run, kErrorServiceAlreadyRunning)) {
    logger.Info(name + " service is already running");
    return Ok();
  }
  return Fail(Wrap("sc.exe failed", run ? ExitError(*run) : run.error()));
}

// ---- waiting for the service manager ----------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
}

}  // namespace

Status WaitForServiceStopped(Logger& logger, const std::string& name) {
  const auto limit = timing().serviceStopWait;
  const auto deadline = SteadyClock::now() + limit;
  bool told = false;
  for (;;) {
    auto state = QueryWindowsServiceState(name);
    // Gone, or no longer observable: there is nothing left to wait for.
    if (!state || !*state || **state == WindowsServiceState::Stopped) return Ok();
    if (!told) {
      logger.Info(fmt::format("waiting for {} service to stop (state {})", name, detail::serviceStateName(**state)));
      told = true;
    }
    if (SteadyClock::now() >= deadline) {
      return Failf("{} service did not stop within {} seconds (state {})", name, seconds(limit),
                   detail::serviceStateName(**state));
    }
    std::this_thread::sleep_for(timing().servicePollInterval);
  }
}

Status StopWindowsService(Logger& logger, const std::string& name) {
  (void)RunCommand(logger, "sc.exe", {"stop", name});
  std::this_thread::sleep_for(timing().servicePause);
  return WaitForServiceStopped(logger, name);
}

Error ServiceMarkedForDeletionError(const std::string& name) {
  return Error(fmt::format(
      "{} service is marked for deletion but still registered: close the Services window (services.msc) and any "
      "other program showing the service, and end its program if it still runs, then try again (restarting the "
      "computer also completes the deletion)",
      name));
}

Status WaitForServiceDeleted(Logger& logger, const std::string& name) {
  const auto deadline = SteadyClock::now() + timing().serviceDeleteWait;
  bool told = false;
  for (;;) {
    // Only a service the manager still reports is waited for; a query that fails (the service is
    // gone, or cannot be asked about) ends the wait, and a later create says what it finds.
    auto query = RunCaptured("sc.exe", {"query", name});
    if (!query || !query->Succeeded()) return Ok();
    if (!told) {
      logger.Info(fmt::format("waiting for {} service to be removed", name));
      told = true;
    }
    if (SteadyClock::now() >= deadline) return Fail(ServiceMarkedForDeletionError(name));
    std::this_thread::sleep_for(timing().servicePollInterval);
  }
}

Status DeleteWindowsService(Logger& logger, const std::string& name) {
  (void)RunCommand(logger, "sc.exe", {"delete", name});
  return WaitForServiceDeleted(logger, name);
}

// ---- waiting for a port --------------------------------------------------------------------

Status WaitForPort(Logger& logger, int port, std::chrono::milliseconds timeout) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    if (IsTCPPortListening(port)) {
      logger.Info(fmt::format("confirmed localhost:{} is listening", port));
      return Ok();
    }
    std::this_thread::sleep_for(timing().portPollInterval);
  }
  return Fail(fmt::format("timed out waiting for localhost:{} to start listening", port),
              ErrorKind::Timeout);
}

}  // namespace connector
