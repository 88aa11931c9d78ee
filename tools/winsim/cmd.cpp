// cmd.exe: records how it was started and runs batch scripts. The interpreter knows exactly the
// commands and constructs our update script uses (see README.md); anything else stops the script
// with a recorded error, so that a script the simulation cannot honour is noticed instead of
// half-run.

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
#include <map>
#include <optional>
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

// Where Windows is, for %SystemRoot% and the system's tools by full path.
constexpr const char* kSystemRoot = "C:\\Windows";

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

// Where a command's standard output goes: the console, nowhere (nul) or a file.
struct Redirection {
  bool quiet = false;   // to nul
  std::string file;     // to a file (created or truncated, or appended to)
  bool append = false;
};

// Takes the redirections out of a command's tokens: ">nul", "2>&1", '>"file"', ">> file", ...
// Error output is not told apart from standard output here, so "2>" forms change nothing.
std::string takeRedirections(std::vector<Token>& tokens, Redirection& r) {
  std::vector<Token> kept;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string text = tokens[i].text;
    size_t at = 0;
    bool errorStream = false;
    if (text.starts_with("1>")) {
      at = 1;
    } else if (text.starts_with("2>")) {
      at = 1;
      errorStream = true;
    }
    if (at >= text.size() || text[at] != '>') {
      kept.push_back(tokens[i]);
      continue;
    }
    ++at;
    bool append = false;
    if (at < text.size() && text[at] == '>') {
      append = true;
      ++at;
    }
    std::string target = text.substr(at);
    if (target.empty()) {
      if (i + 1 >= tokens.size()) return "The syntax of the command is incorrect.";
      target = tokens[++i].text;
    }
    if (target.starts_with("&")) continue;  // 2>&1, 1>&2: into the stream already chosen
    if (errorStream) continue;
    if (EqualFoldASCII(target, "nul")) {
      r.quiet = true;
      r.file.clear();
    } else {
      r.quiet = false;
      r.file = target;
      r.append = append;
    }
  }
  tokens = std::move(kept);
  return "";
}

// Splits a line at a separator character outside double quotes. For '&', the "&" of "2>&1" and
// "1>&2" is part of a redirection, not a separator.
std::vector<std::string> splitOutsideQuotes(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string current;
  bool inQuotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') inQuotes = !inQuotes;
    if (c == sep && !inQuotes && !(sep == '&' && i > 0 && line[i - 1] == '>')) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  parts.push_back(current);
  return parts;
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
      // cmd reads a batch file one line at a time, reopening it for each: once the script has
      // deleted itself, the next line cannot be read and the run ends there.
      std::error_code ec;
      if (!fs::exists(script_, ec)) {
        say("The batch file cannot be found.\r\n");
        return {1, "The batch file cannot be found."};
      }
      const size_t lineNo = pc + 1;
      std::string line = TrimSpace(lines_[pc]);
      ++pc;
      if (line.empty() || line.starts_with("::") || line.front() == ':') continue;
      if (line == ")") continue;  // end of a block that was entered
      if (line.front() == '@') line.erase(0, 1);
      // The whole line is expanded before any of its commands runs, as cmd does.
      for (const std::string& command : splitOutsideQuotes(expand(line), '&')) {
        const Step step = runPipeline(command, pc);
        if (!step.error.empty()) return {9009, fmt::format("line {}: {}: {}", lineNo, step.error, line)};
        if (step.exit) return {*step.exit, ""};
        if (step.jump) {
          pc = *step.jump;
          break;
        }
      }
    }
    return {errorlevel_, ""};
  }

 private:
  struct Step {
    std::optional<int> exit;
    std::optional<size_t> jump;
    std::string error;
  };

  // One command, or two joined by "|": the left one's output is the right one's input, and the
  // error level is the right one's.
  Step runPipeline(const std::string& text, size_t pc) {
    const auto stages = splitOutsideQuotes(text, '|');
    if (stages.size() > 2) return {.error = "only one pipe per command is supported"};
    if (stages.size() == 1) return runCommand(stages[0], pc, nullptr);
    std::string piped;
    if (Step s = runCommand(stages[0], pc, &piped); s.exit || s.jump || !s.error.empty()) {
      if (!s.error.empty()) return s;
      return {.error = "exit or goto cannot feed a pipe"};
    }
    input_ = std::move(piped);
    Step s = runCommand(stages[1], pc, nullptr);
    input_.reset();
    return s;
  }

  Step runCommand(const std::string& text, size_t pc, std::string* capture) {
    auto tokens = tokenize(text);
    Redirection redirection;
    if (auto problem = takeRedirections(tokens, redirection); !problem.empty()) return {.error = problem};
    if (tokens.empty()) return {};
    if (EqualFoldASCII(tokens[0].text, "rem")) return {};
    out_ = {};
    out_.capture = capture;
    out_.quiet = redirection.quiet;
    if (!redirection.file.empty()) {
      // The file is created (or emptied) before the command runs, as cmd does.
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (redirection.append ? O_APPEND : O_TRUNC);
      out_.fd = ::open(redirection.file.c_str(), flags, 0644);
      if (out_.fd < 0) {
        out_ = {};
        say("The system cannot find the path specified.\r\n");
        errorlevel_ = 1;
        return {};
      }
    }
    Step step = execute(tokens, pc);
    if (out_.fd >= 0) ::close(out_.fd);
    out_ = {};
    return step;
  }

  // %~f0 (the script's full path), %~dp0 (its folder with a separator), %0, %%, %ERRORLEVEL% and
  // %NAME% (the script's own variables first, then the environment).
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
        if (auto value = variable(name)) {
          out += *value;
        } else {
          out += "%" + name + "%";
        }
        i = end;
      } else {
        out += '%';
      }
    }
    return out;
  }

  std::optional<std::string> variable(const std::string& name) const {
    if (auto it = vars_.find(ToLowerASCII(name)); it != vars_.end()) return it->second;
    if (EqualFoldASCII(name, "errorlevel")) return std::to_string(errorlevel_);
    if (const char* value = std::getenv(name.c_str()); value != nullptr) return std::string(value);
    // Windows always has it; the host does not.
    if (EqualFoldASCII(name, "systemroot")) return std::string(kSystemRoot);
    return std::nullopt;
  }

  // The simulated tool a command names, lower case and without ".exe": a bare name, or the full
  // path of the tool in the system folder (SystemRoot\System32). cmd looks for a bare name in the
  // working folder first: a program of that name there would run instead of the system's, and
  // the simulation stops the script rather than pass over it. A path anywhere else names a
  // program the simulation cannot run.
  std::string toolOf(const std::string& command, std::string& error) const {
    const size_t sep = command.find_last_of("\\/");
    std::string base = ToLowerASCII(sep == std::string::npos ? command : command.substr(sep + 1));
    if (base.ends_with(".exe")) base.resize(base.size() - 4);
    static const char* tools[] = {"sc", "findstr", "ping", "timeout"};
    if (std::find_if(std::begin(tools), std::end(tools), [&](const char* t) { return base == t; }) == std::end(tools)) {
      return "";
    }
    if (sep != std::string::npos) {
      const std::string systemFolder = variable("SystemRoot").value_or(kSystemRoot) + "\\System32";
      if (!EqualFoldASCII(command.substr(0, sep), systemFolder)) {
        error = "unsupported command (a program outside " + systemFolder + ")";
        return "";
      }
      return base;
    }
    std::error_code ec;
    for (const char* ext : {"", ".com", ".exe", ".bat", ".cmd"}) {
      const fs::path planted = fs::current_path(ec) / (command + ext);
      if (!ec && fs::exists(planted, ec)) {
        error = "runs " + planted.string() + " from the working folder in place of the system's " + base;
        return "";
      }
    }
    return base;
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
    if (cmd == "set") return runSet(args);
    if (cmd == "goto") {
      if (args.size() != 1) return {.error = "goto needs one label"};
      auto target = findLabel(args[0].text);
      if (!target) return {.error = "The system cannot find the batch label specified - " + args[0].text};
      return {.jump = *target};
    }
    if (cmd == "exit") {
      // Only one script runs and nothing calls it, so ending the batch (/b) and ending cmd itself
      // come to the same.
      const size_t first = !args.empty() && EqualFoldASCII(args[0].text, "/b") ? 1 : 0;
      if (args.size() > first + 1) return {.error = "exit takes one exit code"};
      if (args.size() == first) return {.exit = errorlevel_};
      return {.exit = std::atoi(args[first].text.c_str())};
    }
    std::string notRunnable;
    const std::string tool = toolOf(tokens[0].text, notRunnable);
    if (!notRunnable.empty()) return {.error = notRunnable};
    if (tool == "sc") {
      std::vector<std::string> scArgs;
      for (const auto& a : args) scArgs.push_back(a.text);
      const ToolResult result = RunSc(scArgs);
      say("{}", result.output);
      errorlevel_ = result.code;
      return {};
    }
    if (tool == "findstr") return runFindstr(args);
    if (tool == "ping") return runPing(args);
    if (tool == "timeout") return runTimeout(args);
    if (cmd == "del") return runDel(args);
    if (cmd == "move") return runMove(args);
    if (cmd == "copy") return runCopy(args);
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
    size_t used = 2;
    const std::string kind = ToLowerASCII(args[0].text);
    if (kind == "exist") {
      std::error_code ec;
      condition = fs::exists(args[1].text, ec);
    } else if (kind == "errorlevel") {
      condition = errorlevel_ >= std::atoi(args[1].text.c_str());
    } else if (args.size() >= 4 && compareOperator(args[1].text)) {
      // if A GEQ B: numbers compare as numbers, anything else as text.
      used = 3;
      condition = compare(args[0].text, ToLowerASCII(args[1].text), args[2].text);
    } else {
      return {.error = "unsupported if condition"};
    }
    if (negate) condition = !condition;
    std::vector<Token> rest(args.begin() + static_cast<std::ptrdiff_t>(used), args.end());
    if (rest.size() == 1 && !rest[0].quoted && rest[0].text == "(") {
      if (condition) return {};  // run the block's lines; its ")" is passed over
      auto after = skipBlock(pc);
      if (!after) return {.error = "block without closing parenthesis"};
      return {.jump = *after};
    }
    if (!condition) return {};
    return execute(rest, pc);
  }

  static bool compareOperator(const std::string& op) {
    static const char* ops[] = {"equ", "neq", "lss", "leq", "gtr", "geq"};
    return std::any_of(std::begin(ops), std::end(ops), [&](const char* o) { return EqualFoldASCII(op, o); });
  }

  static std::optional<long long> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
  }

  static bool compare(const std::string& a, const std::string& op, const std::string& b) {
    const auto na = number(a);
    const auto nb = number(b);
    const int order = na && nb ? (*na < *nb ? -1 : *na > *nb ? 1 : 0) : a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
    if (op == "equ") return order == 0;
    if (op == "neq") return order != 0;
    if (op == "lss") return order < 0;
    if (op == "leq") return order <= 0;
    if (op == "gtr") return order > 0;
    return order >= 0;  // geq
  }

  // set NAME=VALUE, set "NAME=VALUE", set /a NAME=N, set /a NAME+=N, set /a NAME-=N.
  Step runSet(std::vector<Token> args) {
    if (args.empty()) return {.error = "set without a name is not supported"};
    if (EqualFoldASCII(args[0].text, "/a")) {
      std::string expr;
      for (size_t i = 1; i < args.size(); ++i) expr += args[i].text;
      const size_t eq = expr.find('=');
      if (eq == std::string::npos || eq == 0) return {.error = "unsupported set /a expression"};
      char op = '=';
      std::string name = expr.substr(0, eq);
      if (name.back() == '+' || name.back() == '-') {
        op = name.back();
        name.pop_back();
      }
      const auto value = number(TrimSpace(expr.substr(eq + 1)));
      if (!value || TrimSpace(name).empty()) return {.error = "unsupported set /a expression"};
      name = ToLowerASCII(TrimSpace(name));
      long long current = 0;
      if (auto old = variable(name)) current = number(*old).value_or(0);
      const long long result = op == '+' ? current + *value : op == '-' ? current - *value : *value;
      vars_[name] = std::to_string(result);
      return {};
    }
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a.text;
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return {.error = "unsupported set form"};
    vars_[ToLowerASCII(text.substr(0, eq))] = text.substr(eq + 1);
    return {};
  }

  // findstr over piped input: /L /C:"text" /I /B; plain arguments are words, any of which matches.
  // Error level 0 when a line matched, 1 when none did.
  Step runFindstr(const std::vector<Token>& args) {
    if (!input_) return {.error = "findstr reads only piped input here"};
    std::vector<std::string> needles;
    bool ignoreCase = false;
    bool atStart = false;
    for (const auto& a : args) {
      const std::string lower = ToLowerASCII(a.text);
      if (lower.starts_with("/c:")) {
        needles.push_back(a.text.substr(3));
      } else if (lower == "/l") {
      } else if (lower == "/i") {
        ignoreCase = true;
      } else if (lower == "/b") {
        atStart = true;
      } else if (lower.starts_with("/")) {
        return {.error = "unsupported findstr option"};
      } else {
        for (const auto& word : connector::Split(a.text, ' ')) {
          if (!word.empty()) needles.push_back(word);
        }
      }
    }
    if (needles.empty()) return {.error = "findstr needs a search string"};
    bool found = false;
    for (std::string line : connector::Split(*input_, '\n')) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string hay = ignoreCase ? ToLowerASCII(line) : line;
      for (const auto& n : needles) {
        const std::string needle = ignoreCase ? ToLowerASCII(n) : n;
        const size_t at = hay.find(needle);
        if (at != std::string::npos && (!atStart || at == 0)) {
          say("{}\r\n", line);
          found = true;
          break;
        }
      }
    }
    errorlevel_ = found ? 0 : 1;
    return {};
  }

  // ping -n N 127.0.0.1: the usual pause of a batch file, about N-1 seconds (the first echo
  // answers at once). Unlike timeout.exe it needs no console.
  Step runPing(const std::vector<Token>& args) {
    int count = 4;
    std::string host;
    for (size_t i = 0; i < args.size(); ++i) {
      if (EqualFoldASCII(args[i].text, "-n") && i + 1 < args.size()) {
        count = std::atoi(args[++i].text.c_str());
      } else if (args[i].text.starts_with("-")) {
        return {.error = "unsupported ping option"};
      } else {
        host = args[i].text;
      }
    }
    if (host != "127.0.0.1" && !EqualFoldASCII(host, "localhost")) return {.error = "ping only reaches the loopback here"};
    if (count < 1) return {.error = "bad ping count"};
    const double scale = EnvNumber("WINSIM_TIMEOUT_SCALE", 1.0);
    std::this_thread::sleep_for(std::chrono::duration<double>((count - 1) * scale));
    say("\r\nPinging {} with 32 bytes of data:\r\n", host);
    errorlevel_ = 0;
    return {};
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

  // The two paths of move or copy, after their /Y; a folder as target means the same name in it.
  Step twoPaths(const std::vector<Token>& args, const char* verb, std::string& from, std::string& to) {
    std::vector<std::string> paths;
    for (const auto& a : args) {
      if (!a.quoted && a.text.starts_with("/")) {
        if (!EqualFoldASCII(a.text, "/y")) return {.error = fmt::format("unsupported {} option", verb)};
      } else {
        paths.push_back(a.text);
      }
    }
    if (paths.size() != 2) return {.error = fmt::format("{} needs a source and a target", verb)};
    from = paths[0];
    to = paths[1];
    std::error_code ec;
    if (fs::is_directory(to, ec)) to = (fs::path(to) / fs::path(from).filename()).string();
    return {};
  }

  Step runMove(const std::vector<Token>& args) {
    std::string from, target;
    if (Step s = twoPaths(args, "move", from, target); !s.error.empty()) return s;
    std::error_code ec;
    if (locked(from) || locked(target)) {
      say("Access is denied.\r\n");
      errorlevel_ = 1;
    } else if (!fs::exists(from, ec)) {
      say("The system cannot find the file specified.\r\n");
      errorlevel_ = 1;
    } else if (::rename(from.c_str(), target.c_str()) != 0) {
      say("{}\r\n", connector::ErrnoText(errno));
      errorlevel_ = 1;
    } else {
      say("        1 file(s) moved.\r\n");
      errorlevel_ = 0;
    }
    return {};
  }

  // copy /Y writes into the target in place, so a target that is a running program cannot be
  // overwritten (Windows says it is in use; here the kernel refuses with ETXTBSY).
  Step runCopy(const std::vector<Token>& args) {
    std::string from, target;
    if (Step s = twoPaths(args, "copy", from, target); !s.error.empty()) return s;
    std::error_code ec;
    if (locked(from) || locked(target)) {
      say("Access is denied.\r\n        0 file(s) copied.\r\n");
      errorlevel_ = 1;
    } else if (!fs::is_regular_file(from, ec)) {
      say("The system cannot find the file specified.\r\n");
      errorlevel_ = 1;
    } else if (fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec); ec) {
      say("{}\r\n        0 file(s) copied.\r\n",
          ec == std::errc::text_file_busy
              ? "The process cannot access the file because it is being used by another process."
              : ec.message());
      errorlevel_ = 1;
    } else {
      say("        1 file(s) copied.\r\n");
      errorlevel_ = 0;
    }
    return {};
  }

  // Command output: into the pipe, nowhere, the redirection's file or the console.
  template <class... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) const {
    if (out_.quiet) return;
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (out_.capture != nullptr) {
      *out_.capture += text;
    } else if (out_.fd >= 0) {
      (void)!::write(out_.fd, text.data(), text.size());
    } else {
      fmt::print("{}", text);
    }
  }

  struct Output {
    std::string* capture = nullptr;
    bool quiet = false;
    int fd = -1;
  };

  std::string script_;
  std::vector<std::string> lines_;
  int errorlevel_ = 0;
  Output out_;
  std::optional<std::string> input_;
  std::map<std::string, std::string> vars_;  // names in lower case: cmd ignores their case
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
