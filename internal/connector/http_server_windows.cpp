#include <utility>

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#include <io.h>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include <algorithm>
#include <string>

#include "internal/connector/http_server_platform.h"
#include "internal/connector/win_text.h"

namespace connector {

// Exclusive use: no other socket may bind the management port while we hold it.
void applyListenSocketOptions(NativeSocket sock) {
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::string socketErrorText(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  const auto systemCode = static_cast<unsigned long>(ec.value());
  std::string out = WindowsErrorText(systemCode);
  // The shared fallback says only "error N"; here the code is always a socket's.
  if (out == "error " + std::to_string(systemCode)) return "socket error " + std::to_string(ec.value());
  // Without the closing period, so it reads like the POSIX side's strerror text.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "socket error " + std::to_string(ec.value()) : out;
}

// Windows has no per-process socket limit of this kind.
void raiseOpenFileLimit() {}

// A reset connection only fails the send on Windows.
void ignoreBrokenPipe() {}

namespace {

bool waitSocket(NativeSocket sock, SHORT events, std::chrono::milliseconds timeout) {
  WSAPOLLFD pfd{};
  pfd.fd = sock;
  pfd.events = events;
  const int n = ::WSAPoll(&pfd, 1, static_cast<INT>(std::max<long long>(0, timeout.count())));
  return n > 0 && (pfd.revents & (events | POLLHUP | POLLERR)) != 0 && (pfd.revents & POLLNVAL) == 0;
}

}  // namespace

bool waitSocketReadable(NativeSocket sock, std::chrono::milliseconds timeout) { return waitSocket(sock, POLLRDNORM, timeout); }

bool waitSocketWritable(NativeSocket sock, std::chrono::milliseconds timeout) { return waitSocket(sock, POLLWRNORM, timeout); }

// Callers wait for readiness first (the sockets of the I/O completion port stay blocking), so
// these calls return at once.
long long socketReceive(NativeSocket sock, char* buf, size_t size, bool& wouldBlock) {
  const int n = ::recv(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  wouldBlock = n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
  return n == SOCKET_ERROR ? -1 : n;
}

long long socketSend(NativeSocket sock, const char* buf, size_t size, bool& wouldBlock) {
  const int n = ::send(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  wouldBlock = n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
  return n == SOCKET_ERROR ? -1 : n;
}

long long socketPeek(NativeSocket sock, char* buf, size_t size, bool& failed) {
  const int n = ::recv(sock, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), MSG_PEEK);
  failed = n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
  return n == SOCKET_ERROR ? -1 : n;
}

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// TransmitFile takes at most this much per call; longer files go in several.
constexpr int64_t kTransmitChunk = int64_t{1} << 30;

// One file answer in progress: TransmitFile sends the head with the file's first part and reads
// the file in the kernel, its completion arriving through the I/O completion port.
struct fileSend : std::enable_shared_from_this<fileSend> {
  net::ip::tcp::socket& sock;
  std::string head;  // sent with the first part only
  HANDLE file;
  int64_t offset;
  int64_t left;
  FileSendDone done;

  fileSend(net::ip::tcp::socket& s, const std::string& h, HANDLE f, int64_t off, int64_t length, FileSendDone d)
      : sock(s), head(h), file(f), offset(off), left(length), done(std::move(d)) {}

  void next() {
    if (left == 0 && head.empty()) {
      auto d = std::move(done);
      return d(error_code());
    }
    const DWORD part = static_cast<DWORD>(std::min(left, kTransmitChunk));
    auto self = shared_from_this();
    net::windows::overlapped_ptr ov(sock.get_executor(), [self, part](error_code ec, std::size_t) {
      if (ec) {
        auto d = std::move(self->done);
        return d(ec);
      }
      self->offset += part;
      self->left -= part;
      self->next();
    });
    ov.get()->Offset = static_cast<DWORD>(offset & 0xffffffff);
    ov.get()->OffsetHigh = static_cast<DWORD>(offset >> 32);
    TRANSMIT_FILE_BUFFERS buffers{};
    std::string sentHead = std::move(head);
    head.clear();
    buffers.Head = sentHead.empty() ? nullptr : sentHead.data();
    buffers.HeadLength = static_cast<DWORD>(sentHead.size());
    const BOOL ok = ::TransmitFile(sock.native_handle(), part > 0 ? file : nullptr, part, 0, ov.get(),
                                   sentHead.empty() ? nullptr : &buffers, 0);
    const DWORD err = ::GetLastError();
    if (!ok && err != ERROR_IO_PENDING && err != WSA_IO_PENDING) {
      ov.complete(error_code(static_cast<int>(err), boost::system::system_category()), 0);
    } else {
      // The head must outlive the send: keep it until the completion.
      heldHead = std::move(sentHead);
      ov.release();
    }
  }

  std::string heldHead;
};

}  // namespace

void asyncSendFile(net::ip::tcp::socket& sock, const std::string& head, File& file, int64_t length,
                   FileSendDone done) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file.NativeHandle()));
  LARGE_INTEGER zero{};
  LARGE_INTEGER pos{};
  if (h == INVALID_HANDLE_VALUE || !::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) {
    const error_code err(static_cast<int>(::GetLastError()), boost::system::system_category());
    net::post(sock.get_executor(), [done = std::move(done), err] { done(err); });
    return;
  }
  auto op = std::make_shared<fileSend>(sock, head, h, pos.QuadPart, length, std::move(done));
  net::post(sock.get_executor(), [op] { op->next(); });
}

}  // namespace connector
