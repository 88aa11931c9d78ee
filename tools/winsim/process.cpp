// Service processes: starting them detached, telling whether they live, ending them.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "tools/winsim/winsim.h"

namespace winsim {

uint64_t ProcessStartTicks(pid_t pid) {
  if (pid <= 0) return 0;
  auto stat = connector::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // "pid (comm) S ppid ..."; comm may hold spaces and parentheses, so fields count from the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (const auto& f : connector::Split(stat->substr(close + 1), ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  // fields[0] is the state (field 3 of the line), fields[19] the start time (field 22).
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
  return std::strtoull(fields[19].c_str(), nullptr, 10);
}

bool ProcessAlive(pid_t pid, uint64_t startTicks) {
  const uint64_t ticks = ProcessStartTicks(pid);
  return ticks != 0 && (startTicks == 0 || ticks == startTicks);
}

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && value >= 0 ? value : fallback;
}

Launched LaunchDetached(const std::vector<std::string>& argv, const std::string& logPath,
                        const std::string& workingDir) {
  if (argv.empty() || argv[0].empty()) return Launched{0, 0, ENOENT};
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (logFd < 0 || nullFd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return Launched{0, 0, err};
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // its own group, so that a stop can end it with everything it started
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    if (!workingDir.empty()) (void)!::chdir(workingDir.c_str());
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Windows keeps a running program's file from being deleted or replaced. The stand-in the
    // connector's file layer honours on this host: a shared record lock on the program file, held
    // through a descriptor that lives as long as the program does.
    if (const int image = ::open(cargv[0], O_RDONLY); image >= 0) {
      struct flock lock{};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      (void)::fcntl(image, F_OFD_SETLK, &lock);
    }
    ::execv(cargv[0], cargv.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkErr = errno;
  ::close(report[1]);
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) {
    ::close(report[0]);
    return Launched{0, 0, forkErr};
  }

  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Launched{0, 0, err};
  }
  // The process stays ours until this tool ends; then the system adopts it.
  return Launched{pid, ProcessStartTicks(pid), 0};
}

void TerminateProcess(pid_t pid, uint64_t startTicks) {
  if (!ProcessAlive(pid, startTicks)) return;
  using namespace std::chrono;
  const auto waitGone = [&](milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (!ProcessAlive(pid, startTicks)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return !ProcessAlive(pid, startTicks);
  };
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto limit = milliseconds(static_cast<int64_t>(EnvNumber("WINSIM_STOP_TIMEOUT_MS", 15000)));
  if (waitGone(limit)) {
    ::kill(-pid, SIGKILL);  // whatever the service left behind in its group
    return;
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)waitGone(milliseconds(5000));
}

std::string SelfPath(const char* argv0) {
  namespace fs = std::filesystem;
  const std::string name = argv0 != nullptr ? argv0 : "";
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(name, ec);
    return ec ? name : absolute.lexically_normal().string();
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : connector::Split(path != nullptr ? path : "", ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? name : self.string();
}

}  // namespace winsim
