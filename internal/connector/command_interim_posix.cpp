// Interim StartDetached for the Linux host, so that the updater builds and its tests run before
// the command runner (command_posix.cpp) lands. The definition is weak: once the runner's own
// StartDetached is linked in, it wins, and this file should then be deleted.
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"

namespace connector {

__attribute__((weak)) Status StartDetached(const std::string& name,
                                           const std::vector<std::string>& args,
                                           const ProcessOptions& options) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(name);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", name, errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(ErrnoError("fork", name, err));
  }
  if (child == 0) {
    // Intermediate child: a new session and a grandchild that init adopts, so that nothing
    // waits for the tool and no zombie is left behind.
    ::close(fds[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int err = 0;
    if (dir != nullptr && ::chdir(dir) != 0) err = errno;
    if (err == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (devnull > 2) ::close(devnull);
      }
      ::execvp(argv[0], argv.data());
      err = errno;
    }
    (void)!::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(ErrnoError("start", name, err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failf("start {}: fork failed", name);
  return Ok();
}

}  // namespace connector
