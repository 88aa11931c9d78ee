// The browser window's platform pieces on Linux: Debian's Chromium, run in a process group of its
// own so that it and its helpers end together.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>


#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/shell/shell_browser_platform.h"

extern char** environ;

namespace shell::browser {
namespace {

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class posixProcess final : public BrowserProcess {
 public:
  explicit posixProcess(pid_t pid) : pid_(pid) {}
  ~posixProcess() override { Kill(); }

  std::optional<int> Poll() override {
    if (exit_) return exit_;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Helpers left behind by a browser that failed go with it. One that ended with 0 may have
      // handed the window to a copy of itself that is still leaving this group: its helpers are
      // left alone until Kill.
      if (*exit_ != 0) endGroup();
    } else if (got < 0 && errno == ECHILD) {
      exit_ = -1;
    }
    return exit_;
  }

  void Kill() override {
    endGroup();
    if (exit_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_ = -1;
  }

 private:
  void endGroup() {
    if (groupEnded_) return;
    groupEnded_ = true;
    ::kill(-pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::optional<int> exit_;
  bool groupEnded_ = false;
};

}  // namespace

connector::Result<std::string> FindBrowser() {
  if (const char* forced = std::getenv("ELVO_BROWSER"); forced != nullptr && *forced != '\0') {
    if (executable(forced)) return std::string(forced);
    return connector::Failf("no web browser to show the window: ELVO_BROWSER names {}, which is not a program", forced);
  }
  // Debian's Chromium; through PATH first, so that a chromium of the user's own comes first.
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      const std::string candidate = connector::JoinPath(dir, "chromium");
      if (executable(candidate)) return candidate;
    }
  }
  if (executable("/usr/bin/chromium")) return std::string("/usr/bin/chromium");
  return connector::Fail("no web browser to show the window: chromium is not installed");
}

std::vector<std::string> PlatformFlags() {
  std::vector<std::string> flags = {
      // No desktop keyring prompt for a profile that is thrown away anyway.
      "--password-store=basic",
  };
  // Chromium refuses to start as root with its sandbox (containers and CI run as root); the
  // window shows only our own pages.
  if (::geteuid() == 0) {
    flags.emplace_back("--no-sandbox");
    // ... without the bar that warns of that flag on top of the page.
    flags.emplace_back("--test-type");
  }
  return flags;
}

connector::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::Start(const std::string& program,
                                                                         const std::vector<std::string>& args,
                                                                         bool quiet) {
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours but the three standard streams: a listening socket inherited by the browser
  // would outlive this program and keep its port.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own: the browser and its helper processes can be ended together.
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETPGROUP;
  // Signals this program ignores or blocks must not be inherited by the browser.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return connector::Failf("start {}: {}", program, connector::ErrnoText(rc));
  return std::unique_ptr<BrowserProcess>(new posixProcess(pid));
}

namespace {

class posixProfileDir final : public ProfileDir {
 public:
  explicit posixProfileDir(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }
  // std::filesystem's removal does not follow symbolic links.
  connector::Status Remove() override { return connector::RemoveAll(path_); }

 private:
  std::string path_;
};

}  // namespace

connector::Result<std::unique_ptr<ProfileDir>> ProfileDir::Create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = connector::JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "elvoconnect-window-XXXXXX");
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(connector::ErrnoError("create the browser profile folder", pattern, errno));
  }
  return std::unique_ptr<ProfileDir>(new posixProfileDir(std::move(pattern)));
}

connector::Result<std::string> RandomHex(size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return connector::Failf("read random bytes: {}", connector::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return connector::HexLower(bytes);
}

void OpenExternal(const std::string& url) {
  // xdg-open may wait for the handler; it runs on its own and is reaped by a thread of its own.
  pid_t pid = 0;
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;  // no handler: nothing to tell
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

connector::Result<bool> OfferBrowser(const std::string& message, const std::string&) {
  // The error Run returns is what the user sees here (on standard error).
  return connector::Fail(message);
}

}  // namespace shell::browser
