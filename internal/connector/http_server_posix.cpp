#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/connector/fileutil.h"
#include "internal/connector/http_server_platform.h"

namespace connector {

// SO_REUSEADDR only lets us rebind over connections in TIME_WAIT after a restart; SO_REUSEPORT,
// which would let two daemons listen on one port, is left off.
void applyListenSocketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string lastSocketErrorText() { return errno != 0 ? ErrnoText(errno) : std::string(); }

void clearLastSocketError() { errno = 0; }

namespace {

bool waitSocket(socket_t sock, short events, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{sock, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return (pfd.revents & (events | POLLHUP | POLLERR)) != 0 && (pfd.revents & POLLNVAL) == 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool waitSocketReadable(socket_t sock, std::chrono::milliseconds timeout) { return waitSocket(sock, POLLIN, timeout); }

bool waitSocketWritable(socket_t sock, std::chrono::milliseconds timeout) { return waitSocket(sock, POLLOUT, timeout); }

long long socketReceive(socket_t sock, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(sock, buf, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long socketSend(socket_t sock, const char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::send(sock, buf, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long long socketPeek(socket_t sock, char* buf, size_t size, bool& failed) {
  for (;;) {
    const ssize_t n = ::recv(sock, buf, size, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    return n;
  }
}

void shutdownAndCloseSocket(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace connector
