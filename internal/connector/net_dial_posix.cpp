// TCP dialling with one deadline for name resolution and connecting (POSIX).

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/connector/fileutil.h"
#include "internal/connector/net_dial.h"

namespace connector {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One name lookup, shared between the resolver thread and the caller. The caller may give up at
// its deadline; whoever lets go last frees the answer.
struct lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int err = 0;  // errno for EAI_SYSTEM
  addrinfo* result = nullptr;

  ~lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

struct addrinfoDeleter {
  void operator()(addrinfo* a) const {
    if (a != nullptr) ::freeaddrinfo(a);
  }
};
using addrinfoPtr = std::unique_ptr<addrinfo, addrinfoDeleter>;

std::string lookupErrorText(int rc, int err) {
  if (rc == EAI_SYSTEM) return ErrnoText(err);
  if (rc == EAI_NONAME) return "no such host";
  return ::gai_strerror(rc);
}

// getaddrinfo has no time-out of its own, so it runs on a thread that the caller does not wait for
// past its deadline; a slow resolver then only costs that thread, which ends when the system's own
// resolver time-outs run out.
Result<addrinfoPtr> resolve(const hostPort& hp, SteadyClock::time_point deadline) {
  auto call = std::make_shared<lookup>();
  try {
    std::thread([call, host = hp.host, port = hp.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* res = nullptr;
      errno = 0;
      const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      const int err = errno;
      {
        std::lock_guard lock(call->mu);
        call->rc = rc;
        call->err = err;
        call->result = rc == 0 ? res : nullptr;
        call->done = true;
      }
      call->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("lookup {}: {}", hp.host, e.what()));
  }
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_until(lock, deadline, [&] { return call->done; })) {
    return Fail(Error("i/o timeout", ErrorKind::Timeout));
  }
  if (call->rc != 0) return Fail(fmt::format("lookup {}: {}", hp.host, lookupErrorText(call->rc, call->err)));
  addrinfoPtr out(call->result);
  call->result = nullptr;
  return out;
}

class socketFd {
 public:
  explicit socketFd(int fd) : fd_(fd) {}
  ~socketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How often a waiting connect looks at its stop request.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

bool dialAvailable() { return true; }

std::string numericHost(const dialTarget& t) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(t.sockaddrBytes.data()),
                    static_cast<socklen_t>(t.sockaddrBytes.size()), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

Result<std::vector<dialTarget>> resolveDialTargets(const hostPort& hp, SteadyClock::time_point deadline) {
  auto addrs = resolve(hp, deadline);
  if (!addrs) return Fail(addrs.error());
  std::vector<dialTarget> out;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    out.push_back(dialTarget{ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                             std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  return out;
}

Status connectDialTarget(const dialTarget& t, SteadyClock::time_point deadline, std::stop_token stop) {
  const socketFd sock(::socket(t.family, t.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, t.protocol));
  if (sock.get() < 0) return Fail(ErrnoText(errno));
  const auto* addr = reinterpret_cast<const sockaddr*>(t.sockaddrBytes.data());
  if (::connect(sock.get(), addr, static_cast<socklen_t>(t.sockaddrBytes.size())) == 0) return Ok();
  if (errno != EINPROGRESS && errno != EINTR) return Fail(ErrnoText(errno));
  for (;;) {
    if (stop.stop_requested()) return Fail(Error("operation was canceled", ErrorKind::Cancelled));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return Fail(Error("i/o timeout", ErrorKind::Timeout));
    pollfd pfd{sock.get(), POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kStopCheck).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(ErrnoText(errno));
    if (ready == 0) continue;  // the loop head reports the time-out or the stop
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return Fail(ErrnoText(errno));
    if (soError != 0) return Fail(ErrnoText(soError));
    return Ok();
  }
}

}  // namespace connector
