#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/connector/daemon.h"
#include "internal/connector/fileutil.h"

namespace connector {
namespace {

// The signal handler only writes the signal number into this pipe; a thread of ours reads it
// and fires the stop signal. A zero byte tells that thread to end. The handler may run on any
// thread, so it finds the writing end through a lock-free atomic.
int gSignalPipe[2] = {-1, -1};
std::atomic<int> gSignalWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  if (const int fd = gSignalWriteEnd.load(std::memory_order_acquire); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// Turns SIGINT and SIGTERM into a stop request for as long as it lives.
class stopSignals {
 public:
  explicit stopSignals(std::stop_source stop) : stop_(std::move(stop)) {}
  ~stopSignals() { end(); }
  stopSignals(const stopSignals&) = delete;
  stopSignals& operator=(const stopSignals&) = delete;

  Status begin() {
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "signal pipe", errno));
    // A handler must never block: a full pipe just drops the byte (a stop is already pending).
    ::fcntl(gSignalPipe[1], F_SETFL, ::fcntl(gSignalPipe[1], F_GETFL) | O_NONBLOCK);
    gSignalWriteEnd.store(gSignalPipe[1], std::memory_order_release);
    reader_ = std::thread([this] {
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        stop_.request_stop();  // a second request finds the stop already under way
      }
    });
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    return Ok();
  }

  void end() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      installed_ = false;
    }
    gSignalWriteEnd.store(-1, std::memory_order_release);
    if (reader_.joinable()) {
      const unsigned char quit = 0;
      while (::write(gSignalPipe[1], &quit, 1) < 0 && errno == EINTR) {
      }
      reader_.join();
    }
    for (int& fd : gSignalPipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  std::stop_source stop_;
  std::thread reader_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool installed_ = false;
};

std::mutex gForegroundMu;  // one foreground run per process: the pipe is shared

}  // namespace

Status RunDaemonForeground(const AgentConfig& cfg) {
  std::unique_lock running(gForegroundMu, std::try_to_lock);
  if (!running.owns_lock()) return Fail("the daemon is already running in this process");
  std::stop_source stop;
  Status result;
  {
    stopSignals signals(stop);
    if (auto st = signals.begin(); !st) return st;
    result = runDaemonContext(stop.get_token(), cfg);
  }
  stop.request_stop();  // the run is over: anything still watching the signal stops too
  return result;
}

// On this host the process is never started by a service manager.
Result<bool> runServiceDispatcher(const AgentConfig&) { return false; }

}  // namespace connector
