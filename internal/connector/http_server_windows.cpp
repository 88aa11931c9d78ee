#include <utility>

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#include <versionhelpers.h>
#include <io.h>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/random_access_handle.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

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
    // The head must outlive the send: it is kept here until the completion.
    heldHead = std::move(head);
    head.clear();
    const size_t expected = part + heldHead.size();
    auto self = shared_from_this();
    net::windows::overlapped_ptr ov(sock.get_executor(), [self, part, expected](error_code ec, std::size_t sent) {
      self->heldHead.clear();
      // TransmitFile stops at the end of the file: a file shorter than announced cuts the answer,
      // and the connection must end rather than wait for the rest.
      if (!ec && sent < expected) ec = net::error::eof;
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
    buffers.Head = heldHead.empty() ? nullptr : heldHead.data();
    buffers.HeadLength = static_cast<DWORD>(heldHead.size());
    const BOOL ok = ::TransmitFile(sock.native_handle(), part > 0 ? file : nullptr, part, 0, ov.get(),
                                   heldHead.empty() ? nullptr : &buffers, 0);
    const DWORD err = ::GetLastError();
    if (!ok && err != ERROR_IO_PENDING && err != WSA_IO_PENDING) {
      ov.complete(error_code(static_cast<int>(err), boost::system::system_category()), 0);
    } else {
      ov.release();
    }
  }

  std::string heldHead;
};

// One file answer read into memory piece by piece with overlapped reads and written with
// overlapped sends, both through the I/O completion port: the next piece is read while the one
// before is being sent. TransmitFile needs none of this, but client editions of Windows serve only
// two TransmitFile calls at a time for the whole machine, so one slow client would hold up every
// other photo.
struct fileCopy : std::enable_shared_from_this<fileCopy> {
  static constexpr size_t kPiece = 64 * 1024;

  net::ip::tcp::socket& sock;
  std::string head;  // sent with the first piece
  net::windows::random_access_handle file;
  uint64_t readAt;
  int64_t toRead;
  int64_t toSend;
  FileSendDone done;
  std::array<std::vector<char>, 2> piece;
  std::array<size_t, 2> filled{0, 0};
  int reading = -1;  // the slot a read is filling
  int writing = -1;  // the slot being sent
  int nextSend = 0;  // pieces leave in the order they were read
  bool failed = false;
  bool finished = false;
  error_code outcome;

  fileCopy(net::ip::tcp::socket& s, const std::string& h, HANDLE overlapped, int64_t offset, int64_t length,
           FileSendDone d)
      : sock(s), head(h), file(s.get_executor(), overlapped), readAt(static_cast<uint64_t>(offset)),
        toRead(length), toSend(length), done(std::move(d)) {}

  void start() {
    for (auto& p : piece) p.resize(kPiece);
    pump();
  }

  // `done` runs only once neither a read nor a send is under way: it may end the socket's owner.
  void finish(error_code ec) {
    if (!failed && ec) {
      failed = true;
      outcome = ec;
      error_code ignored;
      file.cancel(ignored);
    }
    if (finished || reading >= 0 || writing >= 0) return;
    finished = true;
    auto d = std::move(done);
    d(outcome);
  }

  // Starts whatever can start now: the next piece's send, and a read into a free slot.
  void pump() {
    if (failed || finished) return;
    if (writing < 0 && filled[nextSend] > 0) send(nextSend);
    if (reading < 0 && toRead > 0) {
      for (int slot : {nextSend, 1 - nextSend}) {
        if (slot != writing && filled[slot] == 0) return read(slot);
      }
    }
  }

  void read(int slot) {
    reading = slot;
    const size_t want = static_cast<size_t>(std::min<int64_t>(toRead, static_cast<int64_t>(kPiece)));
    file.async_read_some_at(readAt, net::buffer(piece[slot].data(), want),
                            [self = shared_from_this(), slot](error_code ec, size_t n) {
                              self->reading = -1;
                              // A file shorter than announced cuts the answer, never pads it.
                              if (!ec && n == 0) ec = net::error::eof;
                              if (ec || self->failed) return self->finish(ec);
                              self->readAt += n;
                              self->toRead -= static_cast<int64_t>(n);
                              self->filled[slot] = n;
                              self->pump();
                            });
  }

  void send(int slot) {
    writing = slot;
    const std::array<net::const_buffer, 2> pieces{net::buffer(head), net::buffer(piece[slot].data(), filled[slot])};
    net::async_write(sock, pieces, [self = shared_from_this(), slot](error_code ec, size_t) {
      self->writing = -1;
      if (ec || self->failed) return self->finish(ec);
      self->head.clear();
      self->toSend -= static_cast<int64_t>(self->filled[slot]);
      self->filled[slot] = 0;
      self->nextSend = 1 - slot;
      if (self->toSend == 0) return self->finish({});
      self->pump();
    });
  }
};

// A second handle onto the open file for overlapped reads (the program's own handle reads
// synchronously). It is the same file object, not the path opened again, so nothing put in the
// file's place since the checks can be read through it.
HANDLE overlappedHandleOf(HANDLE h) {
  return ::ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN);
}

}  // namespace

fileSendMode defaultFileSendMode() {
  static const bool serverEdition = ::IsWindowsServer();
  return serverEdition ? fileSendMode::zeroCopy : fileSendMode::copy;
}

void asyncSendFile(net::ip::tcp::socket& sock, const std::string& head, File& file, int64_t length,
                   fileSendMode mode, FileSendDone done) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file.NativeHandle()));
  LARGE_INTEGER zero{};
  LARGE_INTEGER pos{};
  if (h == INVALID_HANDLE_VALUE || !::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) {
    const error_code err(static_cast<int>(::GetLastError()), boost::system::system_category());
    net::post(sock.get_executor(), [done = std::move(done), err] { done(err); });
    return;
  }
  if (mode == fileSendMode::copy) {
    const HANDLE overlapped = overlappedHandleOf(h);
    if (overlapped != INVALID_HANDLE_VALUE) {
      auto op = std::make_shared<fileCopy>(sock, head, overlapped, pos.QuadPart, length, std::move(done));
      net::post(sock.get_executor(), [op] { op->start(); });
      return;
    }
    // Without a second handle the file goes through TransmitFile after all.
  }
  auto op = std::make_shared<fileSend>(sock, head, h, pos.QuadPart, length, std::move(done));
  net::post(sock.get_executor(), [op] { op->next(); });
}

}  // namespace connector
