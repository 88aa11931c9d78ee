#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/connector/progress.h"

namespace connector {
// Readable failure output for event lists.
inline void PrintTo(const ProgressEvent& e, std::ostream* os) {
  *os << "{" << e.Step << ", " << e.Status << ", \"" << e.Message << "\", " << e.Percent << "}";
}
}  // namespace connector

namespace testsupport {

// Collects the progress events of one install or uninstall, in the order sent.
class ProgressRecorder {
 public:
  connector::ProgressFunc Func() {
    return [this](const connector::ProgressEvent& e) { events.push_back(e); };
  }
  std::vector<connector::ProgressEvent> events;
};

// Shorthand for expected event lists.
inline connector::ProgressEvent Ev(std::string step, std::string status, std::string message, int percent) {
  return connector::ProgressEvent{std::move(step), std::move(status), std::move(message), percent};
}

}  // namespace testsupport
