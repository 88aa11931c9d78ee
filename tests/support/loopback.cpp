#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace testsupport {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses a complete response from the front of `buf`; false while more bytes are needed.
bool parseResponse(const std::string& buf, bool closed, RawResponse& out) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = buf.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  const size_t sp = statusLine.find(' ');
  if (sp == std::string::npos) return false;
  out.status = std::atoi(statusLine.c_str() + sp + 1);
  out.headers.clear();
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers[lower(line.substr(0, colon))] = value;
  }
  const size_t bodyStart = end + 4;
  if (out.status >= 100 && out.status < 200) {  // an interim answer has no body
    out.body.clear();
    out.raw = buf.substr(0, bodyStart);
    return true;
  }
  auto it = out.headers.find("content-length");
  if (it != out.headers.end()) {
    const size_t length = std::stoul(it->second);
    if (buf.size() - bodyStart < length) {
      if (!closed) return false;
      out.body = buf.substr(bodyStart);  // cut short (or the answer to a HEAD request)
      out.raw = buf;
      return true;
    }
    out.body = buf.substr(bodyStart, length);
    out.raw = buf.substr(0, bodyStart + length);
    return true;
  }
  if (!closed) return false;
  out.body = buf.substr(bodyStart);
  out.raw = buf;
  return true;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

PortHolder::PortHolder(int port) {
  // Close-on-exec: a program the test starts must not inherit the socket and keep the port taken
  // after the holder has let it go.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier listener waiting out TIME_WAIT do not count as taking the port.
  int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

RawResponse RawConnection::ReadResponse(std::chrono::milliseconds timeout) {
  RawResponse out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (parseResponse(buffer_, out.peerClosed, out)) {
      buffer_.erase(0, out.raw.size());
      if (out.status >= 100 && out.status < 200) continue;  // "100 Continue": read on
      return out;
    }
    if (out.peerClosed) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      out.peerClosed = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
  out.status = 0;
  out.raw = buffer_;
  return out;
}

RawResponse RawHttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.ok() || !c.Send(request)) return RawResponse{};
  return c.ReadResponse(timeout);
}

}  // namespace testsupport
