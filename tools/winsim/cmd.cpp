// cmd.exe: records how it was started and runs batch scripts. The interpreter knows exactly the
// commands our update script uses; anything else stops the script with a recorded error, so that a
// script the simulation cannot honour is noticed instead of half-run.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "tools/winsim/winsim.h"

namespace winsim {
namespace {

namespace fs = std::filesystem;
using connector::EqualFoldASCII;
using connector::ToLowerASCII;
using connector::TrimSpace;

struct Token {
  std::string text;  // without the quotes
  bool quoted = false;
};

// Splits a command at spaces and tabs outside double quotes.
std::vector<Token> tokenize(const std::string& line) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    Token t;
    bool inQuotes = false;
    while (i < line.size() && (inQuotes || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '"') {
        inQuotes = !inQuotes;
        t.quoted = true;
      } else {
        t.text += line[i];
      }
      ++i;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

bool isRedirection(const Token& t) {
  if (t.quoted) return false;
  static const char* forms[] = {">nul", "1>nul", "2>nul", "2>&1", "1>&2", ">>nul"};
  for (const char* f : forms) {
    if (EqualFoldASCII(t.text, f)) return true;
  }
  return false;
}

struct ScriptEnd {
  int code = 0;
  std::string error;  // set when the script could not be run as written
};

class Interpreter {
 public:
  Interpreter(std::string scriptPath, std::vector<std::string> lines)
      : script_(std::move(scriptPath)), lines_(std::move(lines)) {}

  ScriptEnd Run() {
    size_t pc = 0;
    while (pc < lines_.size()) {
      const size_t lineNo = pc + 1;
      std::string line = TrimSpace(lines_[pc]);
      ++pc;
      if (line.empty() || line.starts_with("::") || line.front() == ':') continue;
      if (line == ")") continue;  // end of a block that was entered
      if (line.front() == '@') line.erase(0, 1);
      auto tokens = tokenize(expand(line));
      quiet_ = std::any_of(tokens.begin(), tokens.end(), isRedirection);
      std::erase_if(tokens, isRedirection);
      if (tokens.empty()) continue;
      if (EqualFoldASCII(tokens[0].text, "rem")) continue;

      const Step step = execute(tokens, pc);
      if (!step.error.empty()) return {9009, fmt::format("line {}: {}: {}", lineNo, step.error, line)};
      if (step.exit) return {*step.exit, ""};
      if (step.jump) pc = *step.jump;
    }
    return {errorlevel_, ""};
  }

 private:
  struct Step {
    std::optional<int> exit;
    std::optional<size_t> jump;
    std::string error;
  };

  // %~f0 (the script's full path), %~dp0 (its folder with a separator), %0, %% and %NAME%.
  std::string expand(const std::string& line) const {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        out += line[i];
        continue;
      }
      const std::string rest = line.substr(i);
      if (rest.starts_with("%~f0")) {
        out += script_;
        i += 3;
      } else if (rest.starts_with("%~dp0")) {
        out += fs::path(script_).parent_path().string() + "/";
        i += 4;
      } else if (rest.starts_with("%0")) {
        out += script_;
        i += 1;
      } else if (rest.starts_with("%%")) {
        out += '%';
        i += 1;
      } else if (const size_t end = line.find('%', i + 1); end != std::string::npos && end > i + 1) {
        const std::string name = line.substr(i + 1, end - i - 1);
        const char* value = std::getenv(name.c_str());
        out += value != nullptr ? value : "%" + name + "%";
        i = end;
      } else {
        out += '%';
      }
    }
    return out;
  }

  // The line after the ")" that closes the block opened on the line before `pc`.
  std::optional<size_t> skipBlock(size_t pc) const {
    int depth = 1;
    for (size_t i = pc; i < lines_.size(); ++i) {
      const std::string line = TrimSpace(lines_[i]);
      if (line == ")") {
        if (--depth == 0) return i + 1;
      } else if (line.ends_with("(")) {
        ++depth;
      }
    }
    return std::nullopt;
  }

  std::optional<size_t> findLabel(std::string label) const {
    if (label.starts_with(":")) label.erase(0, 1);
    for (size_t i = 0; i < lines_.size(); ++i) {
      const std::string line = TrimSpace(lines_[i]);
      if (line.size() > 1 && line[0] == ':' && line[1] != ':') {
        const auto name = tokenize(line.substr(1));
        if (!name.empty() && EqualFoldASCII(name[0].text, label)) return i + 1;
      }
    }
    return std::nullopt;
  }

  static bool locked(const std::string& path) {
    std::error_code ec;
    const std::string absolute = fs::absolute(path, ec).lexically_normal().string();
    return InjectedListHas("lockedFiles", path) || InjectedListHas("lockedFiles", absolute);
  }

  Step execute(std::vector<Token> tokens, size_t pc) {
    const std::string cmd = ToLowerASCII(tokens[0].text);
    std::vector<Token> args(tokens.begin() + 1, tokens.end());

    if (cmd == "if") return runIf(args, pc);
    if (cmd == "echo") {
      if (args.size() == 1 && (EqualFoldASCII(args[0].text, "off") || EqualFoldASCII(args[0].text, "on"))) return {};
      std::string text;
      for (const auto& a : args) text += (text.empty() ? "" : " ") + a.text;
      say("{}\r\n", text);
      return {};
    }
    if (cmd == "setlocal" || cmd == "endlocal") return {};
    if (cmd == "goto") {
      if (args.size() != 1) return {.error = "goto needs one label"};
      auto target = findLabel(args[0].text);
      if (!target) return {.error = "The system cannot find the batch label specified - " + args[0].text};
      return {.jump = *target};
    }
    if (cmd == "exit") {
      if (args.empty() || !EqualFoldASCII(args[0].text, "/b")) return {.error = "only exit /b is supported"};
      if (args.size() == 1) return {.exit = errorlevel_};
      return {.exit = std::atoi(args[1].text.c_str())};
    }
    if (cmd == "sc.exe" || cmd == "sc") {
      std::vector<std::string> scArgs;
      for (const auto& a : args) scArgs.push_back(a.text);
      const ToolResult result = RunSc(scArgs);
      say("{}", result.output);
      errorlevel_ = result.code;
      return {};
    }
    if (cmd == "timeout") return runTimeout(args);
    if (cmd == "del") return runDel(args);
    if (cmd == "move") return runMove(args);
    return {.error = "unsupported command"};
  }

  Step runIf(std::vector<Token> args, size_t pc) {
    bool negate = false;
    if (!args.empty() && !args[0].quoted && EqualFoldASCII(args[0].text, "not")) {
      negate = true;
      args.erase(args.begin());
    }
    if (args.size() < 3) return {.error = "incomplete if"};
    bool condition = false;
    const std::string kind = ToLowerASCII(args[0].text);
    if (kind == "exist") {
      std::error_code ec;
      condition = fs::exists(args[1].text, ec);
    } else if (kind == "errorlevel") {
      condition = errorlevel_ >= std::atoi(args[1].text.c_str());
    } else {
      return {.error = "unsupported if condition"};
    }
    if (negate) condition = !condition;
    std::vector<Token> rest(args.begin() + 2, args.end());
    if (rest.size() == 1 && !rest[0].quoted && rest[0].text == "(") {
      if (condition) return {};  // run the block's lines; its ")" is passed over
      auto after = skipBlock(pc);
      if (!after) return {.error = "block without closing parenthesis"};
      return {.jump = *after};
    }
    if (!condition) return {};
    return execute(rest, pc);
  }

  Step runTimeout(const std::vector<Token>& args) {
    int seconds = -1;
    for (size_t i = 0; i < args.size(); ++i) {
      if (EqualFoldASCII(args[i].text, "/t") && i + 1 < args.size()) {
        seconds = std::atoi(args[++i].text.c_str());
      } else if (!EqualFoldASCII(args[i].text, "/nobreak")) {
        return {.error = "unsupported timeout option"};
      }
    }
    if (seconds < 0) return {.error = "timeout needs /t"};
    const double scale = EnvNumber("WINSIM_TIMEOUT_SCALE", 1.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * scale));
    errorlevel_ = 0;
    return {};
  }

  Step runDel(const std::vector<Token>& args) {
    std::vector<std::string> paths;
    for (const auto& a : args) {
      if (!a.quoted && a.text.starts_with("/")) {
        if (!EqualFoldASCII(a.text, "/f") && !EqualFoldASCII(a.text, "/q")) return {.error = "unsupported del option"};
      } else {
        paths.push_back(a.text);
      }
    }
    if (paths.empty()) return {.error = "del needs a file"};
    for (const auto& p : paths) {
      if (locked(p)) {
        say("{}\r\nAccess is denied.\r\n", p);
        continue;
      }
      if (::unlink(p.c_str()) != 0) say("Could Not Find {}\r\n", p);
    }
    return {};  // del leaves the error level alone, as on Windows
  }

  Step runMove(const std::vector<Token>& args) {
    std::vector<std::string> paths;
    for (const auto& a : args) {
      if (!a.quoted && a.text.starts_with("/")) {
        if (!EqualFoldASCII(a.text, "/y")) return {.error = "unsupported move option"};
      } else {
        paths.push_back(a.text);
      }
    }
    if (paths.size() != 2) return {.error = "move needs a source and a target"};
    std::string target = paths[1];
    std::error_code ec;
    if (fs::is_directory(target, ec)) target = (fs::path(target) / fs::path(paths[0]).filename()).string();
    if (locked(paths[0]) || locked(target)) {
      say("Access is denied.\r\n");
      errorlevel_ = 1;
    } else if (!fs::exists(paths[0], ec)) {
      say("The system cannot find the file specified.\r\n");
      errorlevel_ = 1;
    } else if (::rename(paths[0].c_str(), target.c_str()) != 0) {
      say("{}\r\n", connector::ErrnoText(errno));
      errorlevel_ = 1;
    } else {
      say("        1 file(s) moved.\r\n");
      errorlevel_ = 0;
    }
    return {};
  }

  // Command output, unless the line sent it to nul.
  template <class... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) const {
    if (!quiet_) fmt::print(format, std::forward<Args>(args)...);
  }

  std::string script_;
  std::vector<std::string> lines_;
  int errorlevel_ = 0;
  bool quiet_ = false;
};

// Runs a script to its end and records the outcome in cmd-results.jsonl.
int runScript(const std::string& path) {
  std::error_code ec;
  const std::string absolute = fs::absolute(path, ec).lexically_normal().string();
  ScriptEnd end;
  if (auto text = connector::ReadFile(absolute); !text) {
    end = {1, "The batch file cannot be found."};
  } else {
    std::vector<std::string> lines = connector::Split(*text, '\n');
    for (auto& l : lines) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    end = Interpreter(absolute, std::move(lines)).Run();
  }
  std::fflush(stdout);
  StateLock lock;
  (void)AppendJsonLine(StatePath("cmd-results.jsonl"), Json{{"script", absolute},
                                                             {"pid", static_cast<int>(::getpid())},
                                                             {"exitCode", end.code},
                                                             {"error", end.error}});
  return end.code;
}

}  // namespace

int CmdMain(const std::vector<std::string>& args) {
  if (auto dir = StateDir(); !dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  // cmd.exe /C start "" /B <script>: the script runs on its own and cmd.exe returns at once.
  const bool startForm = args.size() == 5 && EqualFoldASCII(args[0], "/c") && EqualFoldASCII(args[1], "start") &&
                         args[2].empty() && EqualFoldASCII(args[3], "/b");
  if (startForm) {
    const std::string script = args[4];
    const std::string log = StatePath("cmd.log");
    const pid_t pid = ::fork();
    if (pid < 0) {
      RecordInvocation("cmd.exe", args);
      fmt::print(stderr, "The system cannot start the script.\r\n");
      return 1;
    }
    if (pid == 0) {
      // Detached like a process of its own: new session, output to the state folder's cmd.log,
      // nothing inherited from whoever captured our output.
      ::setsid();
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (in < 0 || out < 0) std::_Exit(1);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::close_range(3, ~0U, 0);
      std::exit(runScript(script));
    }
    RecordInvocation("cmd.exe", args,
                     Json{{"scriptPid", static_cast<int>(pid)}, {"scriptStartTicks", ProcessStartTicks(pid)}});
    return 0;
  }
  RecordInvocation("cmd.exe", args);
  if (args.size() == 2 && EqualFoldASCII(args[0], "/c")) return ExitByte(runScript(args[1]));
  fmt::print(stderr, "winsim cmd.exe: only /C <script> and /C start \"\" /B <script> are supported\r\n");
  return 1;
}

}  // namespace winsim
