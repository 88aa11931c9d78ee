#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "internal/connector/http_server_platform.h"
#include "internal/connector/win_text.h"

namespace connector {

// Exclusive use: no other socket may bind the management port while we hold it.
void applyListenSocketOptions(socket_t sock) {
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::string lastSocketErrorText() {
  const int code = ::WSAGetLastError();
  if (code == 0) return {};
  const auto systemCode = static_cast<unsigned long>(code);
  std::string out = WindowsErrorText(systemCode);
  // The shared fallback says only "error N"; here the code is always a socket's.
  if (out == "error " + std::to_string(systemCode)) return "socket error " + std::to_string(code);
  // Without the closing period, so it reads like the POSIX side's strerror text.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "socket error " + std::to_string(code) : out;
}

void clearLastSocketError() { ::WSASetLastError(0); }

namespace {

bool waitSocket(socket_t sock, SHORT events, std::chrono::milliseconds timeout) {
  WSAPOLLFD pfd{};
  pfd.fd = sock;
  pfd.events = events;
  const int n = ::WSAPoll(&pfd, 1, static_cast<INT>(std::max<long long>(0, timeout.count())));
  return n > 0 && (pfd.revents & (events | POLLHUP | POLLERR)) != 0 && (pfd.revents & POLLNVAL) == 0;
}

}  // namespace

bool waitSocketReadable(socket_t sock, std::chrono::milliseconds timeout) { return waitSocket(sock, POLLRDNORM, timeout); }

bool waitSocketWritable(socket_t sock, std::chrono::milliseconds timeout) { return waitSocket(sock, POLLWRNORM, timeout); }

long long socketReceive(socket_t sock, char* buf, size_t size) {
  const int n = ::recv(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long long socketSend(socket_t sock, const char* buf, size_t size) {
  const int n = ::send(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long long socketPeek(socket_t sock, char* buf, size_t size, bool& failed) {
  // Only called once the socket reads as ready, so the peek does not wait.
  const int n = ::recv(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), MSG_PEEK);
  failed = n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
  return n == SOCKET_ERROR ? -1 : n;
}

void shutdownAndCloseSocket(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}

}  // namespace connector
