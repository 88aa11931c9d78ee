#include "tests/support/log_capture.h"

#include <stdexcept>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"

namespace testsupport {

LogCapture::LogCapture() {
  auto logger = connector::Logger::NewLogger(dir_.path());
  if (!logger) throw std::runtime_error(logger.error().message());
  logger_ = std::move(*logger);
}

std::string LogCapture::Text() const {
  auto text = connector::ReadFile(logger_->Path());
  return text ? *text : std::string();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::vector<LogLine> lines;
  for (const std::string& raw : connector::Split(Text(), '\n')) {
    if (raw.empty()) continue;
    // "<time> [LEVEL] message"
    const size_t open = raw.find(" [");
    const size_t close = raw.find("] ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) {
      lines.push_back({"", raw});
      continue;
    }
    lines.push_back({raw.substr(open + 2, close - open - 2), raw.substr(close + 2)});
  }
  return lines;
}

std::vector<std::string> LogCapture::Messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const LogLine& line : Lines()) {
    if (line.level == level) out.push_back(line.message);
  }
  return out;
}

}  // namespace testsupport
