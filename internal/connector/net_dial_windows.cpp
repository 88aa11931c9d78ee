// TCP dialling with one deadline for name resolution and connecting (Windows).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <condition_variable>
#include <memory>
#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/connector/net_dial.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Winsock and getaddrinfo codes are positive, so the system's unsigned code reads the same.
std::string socketErrorText(int code) { return WindowsErrorText(static_cast<unsigned long>(code)); }

bool winsockReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    WSADATA data{};
    ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

struct lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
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

// getaddrinfo has no time-out of its own, so it runs on a thread that the caller does not wait for
// past its deadline (see net_dial_posix.cpp).
Result<addrinfoPtr> resolve(const hostPort& hp, SteadyClock::time_point deadline) {
  auto call = std::make_shared<lookup>();
  try {
    std::thread([call, host = hp.host, port = hp.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      {
        std::lock_guard lock(call->mu);
        call->rc = rc;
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
  if (call->rc != 0) {
    const std::string why = call->rc == WSAHOST_NOT_FOUND ? "no such host" : socketErrorText(call->rc);
    return Fail(fmt::format("lookup {}: {}", hp.host, why));
  }
  addrinfoPtr out(call->result);
  call->result = nullptr;
  return out;
}

// How often a waiting connect looks at its stop request.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

bool dialAvailable() { return winsockReady(); }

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
  SOCKET sock = ::WSASocketW(t.family, t.socktype, t.protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return Fail(socketErrorText(::WSAGetLastError()));
  struct closer {
    SOCKET s;
    ~closer() { ::closesocket(s); }
  } close{sock};

  u_long nonBlocking = 1;
  if (::ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) return Fail(socketErrorText(::WSAGetLastError()));
  const auto* addr = reinterpret_cast<const sockaddr*>(t.sockaddrBytes.data());
  if (::connect(sock, addr, static_cast<int>(t.sockaddrBytes.size())) == 0) return Ok();
  const int started = ::WSAGetLastError();
  if (started != WSAEWOULDBLOCK) return Fail(socketErrorText(started));

  for (;;) {
    if (stop.stop_requested()) return Fail(Error("operation was canceled", ErrorKind::Cancelled));
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return Fail(Error("i/o timeout", ErrorKind::Timeout));
    const auto wait = std::min<std::chrono::microseconds>(left, kStopCheck);
    timeval tv{};
    tv.tv_sec = static_cast<long>(wait.count() / 1000000);
    tv.tv_usec = static_cast<long>(wait.count() % 1000000);
    // select rather than WSAPoll: older WSAPoll does not report a refused connect.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    FD_SET(sock, &failed);
    const int ready = ::select(0, nullptr, &writable, &failed, &tv);
    if (ready == SOCKET_ERROR) return Fail(socketErrorText(::WSAGetLastError()));
    if (ready == 0) continue;  // the loop head reports the time-out or the stop
    int soError = 0;
    int len = sizeof soError;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
      return Fail(socketErrorText(::WSAGetLastError()));
    }
    if (soError != 0) return Fail(socketErrorText(soError));
    if (FD_ISSET(sock, &failed)) return Fail("connection failed");
    return Ok();
  }
}

}  // namespace connector
