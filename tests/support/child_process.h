#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A program started by a test, with its standard output and standard error written to files.
// The destructor kills it (SIGKILL) if it is still running, so a failing test leaves nothing behind.
class ChildProcess {
 public:
  // argv[0] is the program's path. `env` adds or replaces environment variables.
  static std::unique_ptr<ChildProcess> Start(
      const std::vector<std::string>& argv, const std::string& outputDir,
      const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // The exit code (128 + signal number for a killed process), or nullopt after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

struct ProcessResult {
  std::optional<int> exitCode;  // nullopt: still running at the time-out (then killed)
  std::string out;
  std::string err;
};

// Runs a program to completion (at most `timeout`).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& outputDir,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::vector<std::pair<std::string, std::string>>& env = {});

std::string ReadWholeFile(const std::string& path);

}  // namespace testsupport
