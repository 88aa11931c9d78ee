/*
 * Launches a test helper program as a separate process whose stdout and stderr go to per-child
 * files, then lets the test poll, signal and reap it. Start builds the argument and environment
 * arrays and spawns the child. Wait is the one place that reaps the child and caches its exit
 * code, and Running, Signal and the destructor all go through that cached state. RunProcess
 * combines them into start, wait with a timeout, kill if needed, then read both outputs.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

std::unique_ptr<ChildProcess> ChildProcess::Start(
    const std::vector<std::string>& argv, const std::string& outputDir,
    const std::vector<std::pair<std::string, std::string>>& env) {
  // Pairing the parent's pid with this atomic counter keeps file names distinct across concurrent
  // Start calls and test processes; for example, pid 4321 on its third call gets child-4321-2.out.
  static std::atomic<int> counter{0};
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  const int n = counter++;
  child->stdoutPath_ = outputDir + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".out";
  child->stderrPath_ = outputDir + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".err";

  // Parent environment entries without '=' are dropped, and entries in env override parent values
  // of the same name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn needs non-const char* arrays, so args and envStrings must outlive the spawn call
  // that points into them.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading from /dev/null means a child that reads stdin gets end-of-file instead of waiting on
  // the test's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child->stdoutPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child->stderrPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with default signal handling, whatever the test process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a usable path.
  const int rc = ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  child->pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() {
  // Killing and reaping a still-running child means it does not outlive the test as a zombie.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
}

// A zero timeout is one non-blocking poll; it may reap the child and cache its code as a side
// effect.
bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may be reused, so no signal is sent.
  if (!exitCode_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid can reap only once, so later calls return the cached code.
  if (exitCode_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Deaths by signal map to 128 plus the signal number, so SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::Stdout() const { return ReadWholeFile(stdoutPath_); }
std::string ChildProcess::Stderr() const { return ReadWholeFile(stderrPath_); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& outputDir,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  auto child = ChildProcess::Start(argv, outputDir, env);
  ProcessResult result;
  result.exitCode = child->Wait(timeout);
  // No exit code means the timeout expired; output is still collected after the kill.
  if (!result.exitCode) {
    child->Signal(SIGKILL);
    (void)child->Wait(std::chrono::seconds(10));
  }
  result.out = child->Stdout();
  result.err = child->Stderr();
  return result;
}

}  // namespace testsupport
