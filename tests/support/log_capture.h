#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/connector/log.h"
#include "tests/support/tempdir.h"

namespace testsupport {

// One line of a log file without its time stamp.
struct LogLine {
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// A Logger writing to a file in a temp folder, and what it wrote.
class LogCapture {
 public:
  LogCapture();
  connector::Logger& logger() { return *logger_; }
  // Every line so far, in order.
  std::vector<LogLine> Lines() const;
  // The messages of the lines of one level, in order.
  std::vector<std::string> Messages(const std::string& level) const;
  // The whole file as written.
  std::string Text() const;

 private:
  TempDir dir_;
  std::unique_ptr<connector::Logger> logger_;
};

}  // namespace testsupport
