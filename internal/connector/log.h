#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/fileutil.h"

namespace connector {

// Writes "%s [%s] %s" lines (UTC RFC 3339 time, level, message) to a file and to standard output.
// A default-constructed Logger has no file: it writes to standard output only, its Path is empty
// and Close succeeds. Any thread may log through a shared Logger.
class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // A fresh log for one install or uninstall run: logs/elvodental-connect-YYYYMMDD-HHMMSS.log.
  static Result<std::unique_ptr<Logger>> NewLogger(const std::string& installRoot);
  // The daemon's long-lived log, logs/elvoconnect-daemon.log, rotated at 10 MiB with 5 old files.
  static Result<std::unique_ptr<Logger>> NewDaemonLogger(const std::string& installRoot);

  void Info(std::string_view message) { log("INFO", message); }
  void Warn(std::string_view message) { log("WARN", message); }
  void Error(std::string_view message) { log("ERROR", message); }
  void Debug(std::string_view message) { log("DEBUG", message); }
  void Critical(std::string_view message) { log("CRITICAL", message); }

  std::string Path() const;
  connector::Status Close();

  static constexpr int64_t kDaemonMaxBytes = 10'485'760;
  static constexpr int kDaemonMaxFiles = 5;

 private:
  void log(std::string_view level, std::string_view message);
  connector::Status openLocked(bool truncate);
  connector::Status rotateIfNeededLocked(int64_t n);
  // Frees the name ".1" by moving the rotated files up by one, as far as the first free number.
  connector::Status makeRoomLocked();

  mutable std::mutex mu;
  File file;
  std::string path;
  int64_t maxBytes = 0;
  int maxFiles = 0;
};

// The last n lines of a file (CR LF read as LF; a final line feed ends the last line).
Result<std::vector<std::string>> tailLogLines(const std::string& path, int n);

}  // namespace connector
