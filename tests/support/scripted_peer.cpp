/*
 * Runs a loopback HTTP peer. The constructor binds an ephemeral port and starts serve() on its own
 * thread, which accepts connections one at a time, reads one request from each, writes the fixed
 * response, then closes or keeps the connection. A pipe is the stop signal: the destructor writes
 * a byte to it, and both polls watch its read end, so the thread wakes from any wait and returns
 * before the join.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace testsupport {
namespace {

// Reads one request: the header, then as many body bytes as its Content-Length names.
bool readRequest(int fd, int wakeFd) {
  std::string got;
  char buf[4096];
  for (;;) {
    // A complete request is checked for before waiting again; e.g. a header ending at index 100
    // with Content-Length: 5 is complete once got holds 109 bytes.
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      const size_t at = got.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; only a case-exact match inside the header counts,
      // otherwise the body length is 0.
      if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
      if (got.size() >= end + 4 + length) return true;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A wake byte or a poll error ends the read with false, and serve() then closes this
    // connection.
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::string response, After after)
    : response_(std::move(response)), after_(after) {
  if (::pipe(wakeFd_) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  // The byte wakes serve() from its poll so the join cannot block; the result of write is
  // deliberately ignored.
  if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedPeer::serve() {
  std::vector<int> held;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) break;
    const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (!readRequest(conn, wakeFd_[0])) {
      ::close(conn);
      continue;
    }
    ++requests_;
    std::string_view rest = response_;
    while (!rest.empty()) {
      const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (after_ == After::Close) {
      ::close(conn);
    } else {
      // Held connections are closed only when serve() returns, so the client sees no end of stream
      // until the peer is destroyed.
      held.push_back(conn);
    }
  }
  for (int fd : held) ::close(fd);
}

}  // namespace testsupport
