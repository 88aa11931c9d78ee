#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// An X display for tests that open windows. Uses the display in DISPLAY when one is set;
// otherwise starts an Xvfb of its own on a free display number (Xvfb picks it), points DISPLAY at
// it, and stops it again (restoring DISPLAY) when destroyed.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }  // ":99"
  bool ownServer() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};

// The display of this test process, set up on first use and kept until the process ends: GTK
// stays connected to the display it first opened, so every window test of one process must use
// the same one.
VirtualDisplay& SharedDisplay();

// Runs a program (looked up on PATH) with arguments, standard input from /dev/null, and waits for
// it, at most `limit` (then it is killed). Returns its exit code (-1 when it could not be run, did
// not exit normally or ran out of time); `output` receives standard output and standard error
// together.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testsupport
