#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/connector/http_server_platform.h"

namespace connector {

// SO_REUSEADDR only lets us rebind over connections in TIME_WAIT after a restart; SO_REUSEPORT,
// which would let two daemons listen on one port, is left off.
void applyListenSocketOptions(NativeSocket sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string socketErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::asio::error::get_system_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

void ignoreBrokenPipe() {
  // Children get the default back: the command runner resets every signal it starts them with.
  (void)::signal(SIGPIPE, SIG_IGN);
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// One file answer in progress: the head goes out flagged as "more to come", so the kernel puts
// it in one segment with the file's first bytes, and the file follows through sendfile. Where
// the file system cannot do sendfile, large reads and writes take over.
struct fileSend : std::enable_shared_from_this<fileSend> {
  net::ip::tcp::socket& sock;
  const std::string& head;
  int fd;
  off_t offset = 0;
  int64_t left;
  size_t headSent = 0;
  FileSendDone done;
  bool copy;                // reads and writes instead of sendfile
  std::vector<char> chunk;  // the buffer of reads and writes

  fileSend(net::ip::tcp::socket& s, const std::string& h, int f, int64_t length, bool c, FileSendDone d)
      : sock(s), head(h), fd(f), left(length), done(std::move(d)), copy(c) {}

  void finish(error_code ec) {
    auto d = std::move(done);
    d(ec);
  }

  void waitWritable() {
    sock.async_wait(net::socket_base::wait_write, [self = shared_from_this()](error_code ec) {
      if (ec) return self->finish(ec);
      self->step();
    });
  }

  void step() {
    const int s = sock.native_handle();
    while (headSent < head.size()) {
      const ssize_t n = ::send(s, head.data() + headSent, head.size() - headSent,
                               MSG_NOSIGNAL | MSG_DONTWAIT | (left > 0 ? MSG_MORE : 0));
      if (n > 0) {
        headSent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
      return finish(error_code(errno, boost::system::system_category()));
    }
    if (copy) return copyNext();
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, int64_t{1} << 30));
      const ssize_t n = ::sendfile(s, fd, &offset, want);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) return finish(net::error::eof);  // the file is shorter than announced
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
      if (errno == EINVAL || errno == ENOSYS) return copyNext();
      return finish(error_code(errno, boost::system::system_category()));
    }
    finish({});
  }

  // Large reads and writes, for files that sendfile cannot take (and when asked for).
  void copyNext() {
    if (left == 0) return finish({});
    if (chunk.empty()) chunk.resize(256 * 1024);
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    ssize_t n;
    do {
      n = ::pread(fd, chunk.data(), want, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return finish(error_code(errno, boost::system::system_category()));
    if (n == 0) return finish(net::error::eof);
    offset += n;
    left -= n;
    net::async_write(sock, net::buffer(chunk.data(), static_cast<size_t>(n)),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->finish(ec);
                       self->copyNext();
                     });
  }
};

}  // namespace

// sendfile has no limit of its own here.
fileSendMode defaultFileSendMode() { return fileSendMode::zeroCopy; }

void asyncSendFile(net::ip::tcp::socket& sock, const std::string& head, File& file, int64_t length,
                   fileSendMode mode, FileSendDone done) {
  const int fd = file.NativeHandle();
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (start < 0 || ec) {
    const error_code err = ec ? ec : error_code(errno, boost::system::system_category());
    net::post(sock.get_executor(), [done = std::move(done), err] { done(err); });
    return;
  }
  auto op = std::make_shared<fileSend>(sock, head, fd, length, mode == fileSendMode::copy, std::move(done));
  op->offset = start;
  // Started from the executor, like any asynchronous operation, so `done` never runs inside
  // this call.
  net::post(sock.get_executor(), [op] { op->step(); });
}

}  // namespace connector
