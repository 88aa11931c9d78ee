// Process creation and the loopback probe on POSIX hosts. The Windows tools the program drives are
// served here by small stand-ins on PATH, so this file hands them the plain argument vector.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"

extern char** environ;

namespace connector {
namespace {

// A descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is searched in the absolute folders of PATH only: an empty or relative entry would
// mean the current folder, and a tool lying there must never run in place of the real one.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const char* path = ::getenv("PATH");
    for (const auto& dir : Split(path != nullptr ? path : "", ':')) {
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", name);
}

// The argument vector execve wants; the strings stay owned by the caller's vectors.
std::vector<char*> makeArgv(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Signals whose handling a child must not inherit from us: the daemon ignores or catches some of
// these, and an ignored disposition would survive exec.
void addInheritedSignals(sigset_t* set) {
  sigemptyset(set);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(set, sig);
  }
}

Error startError(const std::string& path, int err) {
  return Error(fmt::format("fork/exec {}: {}", path, ErrnoText(err)));
}

// Reads everything until every writer has closed the pipe.
Status readAll(int fd, std::string& out) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return Ok();
    } else if (errno != EINTR) {
      return Fail(ErrnoError("read", "pipe", errno));
    }
  }
}

int waitChild(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r < 0 ? errno : 0;
  }
}

// Owns the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// What the detached grandchild reports back when it cannot start the tool.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec, 3: fork
  int err;
};

void writeFailure(int fd, int stage, int err) {
  const ChildFailure failure{stage, err};
  (void)!::write(fd, &failure, sizeof failure);
}

}  // namespace

Error ExitError(const CapturedOutput& run) {
  if (run.signal != 0) {
    const char* text = ::strsignal(run.signal);
    return Error("signal: " + (text != nullptr ? ToLowerASCII(text) : std::to_string(run.signal)));
  }
  return Error(fmt::format("exit status {}", run.exitCode));
}

bool ExitedWithWindowsError(const CapturedOutput& run, uint32_t code) {
  // An exit status is one byte here: the simulated Windows tools end with the number's low byte.
  return run.signal == 0 && run.exitCode != 0 && static_cast<uint32_t>(run.exitCode) == (code & 0xffu);
}

Result<CapturedOutput> RunCaptured(const std::string& name, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
  auto path = lookPath(name);
  if (!path) return Fail(path.error());
  if (!options.workingDir.empty() && !DirExists(options.workingDir)) {
    return Fail(ErrnoError("chdir", options.workingDir, ENOENT));
  }

  // One pipe for both streams keeps their order exactly as the tool wrote them.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", name, errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
  // Whatever other descriptor is open here (sockets of the management server, log files, another
  // thread's pipe) stays with us.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDir.c_str());
  }
  sigset_t defaults;
  addInheritedSignals(&defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &noMask);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = makeArgv(name, args);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return Fail(startError(*path, err));
  writeEnd.reset();  // the child holds the only writer now, so EOF means it is done writing

  CapturedOutput result;
  const Status read = readAll(readEnd.get(), result.output);
  int status = 0;
  if (const int werr = waitChild(pid, &status); werr != 0) {
    return Fail(ErrnoError("wait", *path, werr));
  }
  if (!read) return Fail(read.error());
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

Status StartDetached(const std::string& name, const std::vector<std::string>& args,
                     const ProcessOptions& options) {
  auto path = lookPath(name);
  if (!path) return Fail(path.error());

  // Everything the children need is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv = makeArgv(name, args);
  char** envp = environ;
  const char* file = path->c_str();
  const long maxFd = ::sysconf(_SC_OPEN_MAX);
  const char* dir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
  const UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return Fail(ErrnoError("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", name, errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  sigset_t defaults;
  addInheritedSignals(&defaults);

  // Double fork: the intermediate child ends at once and we reap it, so the tool itself is adopted
  // by the system and never lingers as our zombie. Its own session keeps it out of our process
  // group, so it outlives us and is not hit by signals sent to our group (a service stop).
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(startError(*path, errno));
  if (pid == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      writeFailure(writeEnd.get(), 3, errno);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&defaults, sig) == 1) ::sigaction(sig, &dfl, nullptr);
    }
    if (dir != nullptr && ::chdir(dir) != 0) {
      writeFailure(writeEnd.get(), 1, errno);
      ::_exit(127);
    }
    ::dup2(devNull.get(), STDIN_FILENO);
    ::dup2(devNull.get(), STDOUT_FILENO);
    ::dup2(devNull.get(), STDERR_FILENO);
    // Every inherited descriptor closes at exec; the report pipe stays usable until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (long fd = 3; fd < maxFd && fd < 65536; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::execve(file, argv.data(), envp);
    writeFailure(writeEnd.get(), 2, errno);
    ::_exit(127);
  }

  writeEnd.reset();
  std::string report;
  const Status read = readAll(readEnd.get(), report);
  int status = 0;
  (void)waitChild(pid, &status);
  if (!read) return Fail(read.error());
  if (report.size() >= sizeof(ChildFailure)) {
    ChildFailure failure{};
    std::memcpy(&failure, report.data(), sizeof failure);
    if (failure.stage == 1) return Fail(ErrnoError("chdir", options.workingDir, failure.err));
    return Fail(startError(*path, failure.err));
  }
  return Ok();
}

bool IsTCPPortListening(int port) {
  if (port <= 0 || port > 65535) return false;
  const UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return false;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;

  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + timing().portProbeTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{sock.get(), POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return false;
    return soError == 0;
  }
}

}  // namespace connector
