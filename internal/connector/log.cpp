#include "internal/connector/log.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "internal/connector/strings.h"
#include "internal/connector/timeutil.h"

namespace connector {
namespace {

void writeStdout(std::string_view text) {
  // One write per line keeps concurrent lines whole on the terminal.
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// One message is one line, whatever text from outside it quotes (a peer's answer, a certificate's
// subject, a tool's output): line breaks and other control characters are written as escapes, so
// that no text can start a line of its own that looks like the program's. A tab stays.
std::string escapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x85) {
      out += "\\u0085";  // NEL, a line break to some viewers
      ++i;
    } else if (c == 0xE2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(message[i + 2]) == 0xA8 || static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::unique_ptr<Logger>> prepare(const std::string& installRoot) {
  if (auto st = MkdirAll(JoinPath(installRoot, "logs"), 0755); !st) return Fail(st.error());
  return std::make_unique<Logger>();
}

}  // namespace

Logger::~Logger() { (void)Close(); }

Result<std::unique_ptr<Logger>> Logger::NewLogger(const std::string& installRoot) {
  auto logger = prepare(installRoot);
  if (!logger) return logger;
  Logger& l = **logger;
  l.path = JoinPath(installRoot, "logs",
                    fmt::format("elvodental-connect-{}.log", FormatCompactUTC(Clock::now())));
  auto file = File::Open(l.path, File::kWrite | File::kCreate | File::kAppend, 0644);
  if (!file) return Fail(file.error());
  l.file = std::move(*file);
  return logger;
}

Result<std::unique_ptr<Logger>> Logger::NewDaemonLogger(const std::string& installRoot) {
  auto logger = prepare(installRoot);
  if (!logger) return logger;
  Logger& l = **logger;
  l.path = JoinPath(installRoot, "logs", "elvoconnect-daemon.log");
  l.maxBytes = kDaemonMaxBytes;
  l.maxFiles = kDaemonMaxFiles;
  std::lock_guard lock(l.mu);
  if (auto st = l.openLocked(false); !st) return Fail(st.error());
  return logger;
}

void Logger::log(std::string_view level, std::string_view message) {
  std::string line = fmt::format("{} [{}] {}\n", FormatRFC3339(Clock::now()), level, escapeControls(message));
  writeStdout(line);
  std::lock_guard lock(mu);
  if (!file.IsOpen()) return;
  if (maxBytes > 0) {
    if (auto st = rotateIfNeededLocked(static_cast<int64_t>(line.size())); !st) {
      std::string msg = "log rotation failed: " + st.error().message() + "\n";
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    }
  }
  if (file.IsOpen()) (void)file.WriteAll(line);
}

std::string Logger::Path() const {
  std::lock_guard lock(mu);
  return path;
}

connector::Status Logger::Close() {
  std::lock_guard lock(mu);
  return file.Close();
}

connector::Status Logger::openLocked(bool truncate) {
  if (path.empty()) return Fail("logger path is empty");
  const unsigned flags = File::kWrite | File::kCreate | (truncate ? File::kTruncate : File::kAppend);
  auto opened = File::Open(path, flags, 0644);
  if (!opened) return Fail(opened.error());
  file = std::move(*opened);
  return Ok();
}

connector::Status Logger::makeRoomLocked() {
  const auto rotated = [this](int i) { return fmt::format("{}.{}", path, i); };
  const int slots = std::max(maxFiles, 1);
  int free = 0;
  for (int i = 1; i <= slots && free == 0; ++i) {
    if (!FileExists(rotated(i))) free = i;
  }
  if (free == 0) {
    // Every number is taken: the oldest goes.
    if (auto st = RemoveFile(rotated(slots)); !st) return st;
    free = slots;
  }
  for (int i = free - 1; i >= 1; --i) {
    if (auto st = RenameFile(rotated(i), rotated(i + 1)); !st) return st;
  }
  return Ok();
}

connector::Status Logger::rotateIfNeededLocked(int64_t n) {
  if (!file.IsOpen() || maxBytes <= 0) return Ok();
  auto size = file.Size();
  if (!size) return Fail(size.error());
  if (*size + n <= maxBytes) return Ok();

  // A log viewer or a log shipper may hold a file open so that it cannot be renamed (on Windows,
  // without delete sharing). Then nothing is overwritten and nothing truncated: the rotation waits,
  // the current file keeps taking lines, and the next line tries again. The rotated files move up
  // only as far as the first free number, so a try that fails never costs an old file.
  if (auto st = makeRoomLocked(); !st) return st;
  // The open file is renamed as it stands (it is open with delete sharing on Windows): when that
  // fails, it is still open and the line goes on to it.
  if (auto st = RenameFile(path, path + ".1"); !st) {
    if (!st.error().Is(ErrorKind::NotFound)) return st;
    // The file is no longer there (removed with its folder, say): lines written to it would be
    // lost, so a new file takes its name, or, failing that, lines go to standard output only.
    (void)file.Close();
    return openLocked(false);
  }
  const Status closed = file.Close();
  // The name is free now: a fresh file, whatever the close of the old one said.
  const Status opened = openLocked(false);
  if (!closed) return closed;
  return opened;
}

Result<std::vector<std::string>> tailLogLines(const std::string& path, int n) {
  std::vector<std::string> lines;
  if (n <= 0) return lines;
  if (path.empty()) return Fail("open : no such file or directory", ErrorKind::NotFound);
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  std::string text;
  text.reserve(content->size());
  for (size_t i = 0; i < content->size(); ++i) {
    if ((*content)[i] == '\r' && i + 1 < content->size() && (*content)[i + 1] == '\n') continue;
    text += (*content)[i];
  }
  lines = Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() > static_cast<size_t>(n)) {
    lines.erase(lines.begin(), lines.end() - n);
  }
  return lines;
}

}  // namespace connector
