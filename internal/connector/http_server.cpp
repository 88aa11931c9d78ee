#include "internal/connector/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/connector/http_server_platform.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

// Connections beyond this many wait until a running one ends.
constexpr size_t kMaxConnectionThreads = 256;
// A kept-alive connection is closed after this many requests (the client opens another).
constexpr size_t kMaxRequestsPerConnection = 1000;
// What a handler did not ask for of a body is still consumed, up to this much, so that the
// connection can carry the next request; beyond it the client is told to close the connection.
constexpr size_t kDrainLimit = 1024 * 1024;

using SteadyClock = std::chrono::steady_clock;

// The methods the library's request-line parser takes; it answers any other with a bare 400
// before a handler could see the request.
bool libraryKnowsMethod(std::string_view m) {
  static constexpr std::string_view known[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                               "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(known), std::end(known), m) != std::end(known);
}

// A request method is an HTTP token.
bool isMethodToken(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A method the library does not know ("post", "PROPFIND") reaches it as this stand-in, which it
// parses but never routes, so our pre-routing handler answers without the library reading a body.
// The real method waits here for the handler, on the connection's own thread.
constexpr std::string_view kStandInMethod = "TRACE";
thread_local std::optional<std::string> tlsClientMethod;
// The connection the current thread serves.
thread_local socket_t tlsConnection = INVALID_SOCKET;

// While a request runs, watches its connection from a thread of its own: a connection that reads
// as ended (the client went away) fires the stop. Bytes from the client (a further request) end
// the watch, since nothing more can be told then.
class disconnectWatch {
 public:
  disconnectWatch(socket_t sock, std::stop_source stop)
      : thread_([sock, stop](std::stop_token done) mutable {
          while (!done.stop_requested()) {
            if (!waitSocketReadable(sock, std::chrono::milliseconds(50))) continue;
            char byte = 0;
            bool failed = false;
            const long long n = socketPeek(sock, &byte, 1, failed);
            if (n == 0 || failed) stop.request_stop();
            if (n >= 0 || failed) return;
          }
        }) {}

 private:
  std::jthread thread_;  // told to end and joined when the request is answered
};

// The address and port of either end of a connected socket ("" and 0 when unknown). The library's
// header brings the socket declarations of either platform.
void socketEndpoint(socket_t sock, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  const int rc = local ? ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(in6->sin6_port);
  }
}

// A connection as the library reads and writes it, with our deadlines: a request's header must be
// complete within readHeaderTimeout of its start and the whole request within readTimeout, and
// the answer must be written within writeTimeout of the end of the request's header, so an answer
// that takes longer never reaches the client.
class connectionStream final : public httplib::Stream {
 public:
  connectionStream(socket_t sock, const HttpServerSettings& settings) : sock_(sock), settings_(settings) {}

  bool hasBuffered() const { return off_ < buf_.size(); }
  // A read or write of the last request failed: the connection cannot carry another.
  bool broken() const { return readFailed_ || writeFailed_; }

  // The next request has begun at `start` (its first bytes are there or the peer has closed).
  void beginRequest(SteadyClock::time_point start) {
    headerDeadline_ = start + settings_.readHeaderTimeout;
    requestDeadline_ = start + settings_.readTimeout;
    writeDeadline_.reset();
    inHeader_ = true;
    readFailed_ = false;
    writeFailed_ = false;
    headerTail_.clear();
    tlsClientMethod.reset();
    prepareHead();
  }

  bool is_readable() const override { return hasBuffered() || waitFor(readDeadline(), true); }
  bool is_writable() const override { return waitFor(writeDeadline(), false); }

  ssize_t read(char* ptr, size_t size) override {
    if (!hasBuffered()) {
      const long long got = fill(readDeadline());
      if (got < 0) readFailed_ = true;
      if (got <= 0) return static_cast<ssize_t>(got);
    }
    const size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    if (inHeader_) noteHeaderBytes(std::string_view(ptr, n));
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // A request that could not be read in time (or at all) gets no answer: the connection just
    // closes, where the library would answer 400 and keep it open.
    const long long n = readFailed_ || !waitFor(writeDeadline(), false) ? -1 : socketSend(sock_, ptr, size);
    if (n < 0) writeFailed_ = true;
    return static_cast<ssize_t>(n);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socketEndpoint(sock_, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketEndpoint(sock_, true, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr size_t kMaxMethodLength = 64;
  // Longer heads are left to the library as they stand.
  static constexpr size_t kMaxHeadLength = 64 * 1024;

  SteadyClock::time_point readDeadline() const {
    return inHeader_ ? std::min(headerDeadline_, requestDeadline_) : requestDeadline_;
  }
  // Before the header is complete (an answer to a broken header), the time runs from now.
  SteadyClock::time_point writeDeadline() const {
    return writeDeadline_.value_or(SteadyClock::now() + settings_.writeTimeout);
  }

  bool waitFor(SteadyClock::time_point deadline, bool reading) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    return reading ? waitSocketReadable(sock_, left) : waitSocketWritable(sock_, left);
  }

  // Reads more of the connection behind what is buffered: the count, 0 at the end of the stream,
  // -1 on an error or once the deadline has passed.
  long long fill(SteadyClock::time_point deadline) {
    if (!hasBuffered()) {
      buf_.clear();
      off_ = 0;
    }
    if (!waitFor(deadline, true)) return -1;
    char chunk[16 * 1024];
    const long long n = socketReceive(sock_, chunk, sizeof chunk);
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  // The header ends with an empty line.
  void noteHeaderBytes(std::string_view bytes) {
    for (const char c : bytes) {
      headerTail_ += c;
      if (headerTail_.size() > 4) headerTail_.erase(0, headerTail_.size() - 4);
      if (headerTail_.ends_with("\r\n\r\n") || headerTail_.ends_with("\n\n")) {
        inHeader_ = false;
        writeDeadline_ = SteadyClock::now() + settings_.writeTimeout;
        return;
      }
    }
  }

  // Where the head (request line and header) that starts at off_ ends, or npos.
  size_t headEnd() const {
    const size_t crlf = buf_.find("\r\n\r\n", off_);
    const size_t lf = buf_.find("\n\n", off_);
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    if (lf == std::string::npos || (crlf != std::string::npos && crlf + 4 <= lf + 2)) return crlf + 4;
    return lf + 2;
  }

  // Reads the request's head into the buffer (as far as it arrives in time; the library then
  // meets the same end and handles it) and edits it for the library: an unknown method becomes
  // the stand-in, and Range fields go, since no answer here is ever a part of a resource (the
  // library would otherwise cut our answers to the range, or refuse a malformed one with 416
  // before the token is checked).
  void prepareHead() {
    size_t end = std::string::npos;
    while ((end = headEnd()) == std::string::npos && buf_.size() - off_ < kMaxHeadLength) {
      if (fill(headerDeadline_) <= 0) break;
    }
    standInForUnknownMethod();
    if ((end = headEnd()) != std::string::npos) dropRangeFields(end);
  }

  void standInForUnknownMethod() {
    const size_t end = buf_.find_first_of(" \r\n", off_);
    if (end == std::string::npos || buf_[end] != ' ' || end - off_ > kMaxMethodLength) return;
    const std::string_view method(buf_.data() + off_, end - off_);
    if (!isMethodToken(method) || libraryKnowsMethod(method)) return;
    tlsClientMethod = std::string(method);
    buf_.replace(off_, end - off_, kStandInMethod);
  }

  // Removes every "Range" field (with any continuation lines) between the request line and `end`.
  void dropRangeFields(size_t end) {
    size_t line = buf_.find('\n', off_);
    if (line == std::string::npos) return;
    ++line;
    bool dropping = false;
    while (line < end) {
      const size_t next = buf_.find('\n', line);
      if (next == std::string::npos || next + 1 > end) return;
      const std::string_view text(buf_.data() + line, next + 1 - line);
      const bool continuation = text[0] == ' ' || text[0] == '\t';
      if (!continuation) dropping = text.size() > 6 && EqualFoldASCII(text.substr(0, 6), "range:");
      if (dropping && text != "\r\n" && text != "\n") {
        buf_.erase(line, text.size());
        end -= text.size();
      } else {
        line = next + 1;
      }
    }
  }

  const socket_t sock_;
  const HttpServerSettings& settings_;
  std::string buf_;
  size_t off_ = 0;
  bool inHeader_ = true;
  bool readFailed_ = false;
  bool writeFailed_ = false;
  std::string headerTail_;
  SteadyClock::time_point headerDeadline_{};
  SteadyClock::time_point requestDeadline_{};
  std::optional<SteadyClock::time_point> writeDeadline_;
};

// The library with our own connection loop: our stream and deadlines, no cap on the requests a
// kept-alive connection carries beyond the one it announces, and idle connections that end as soon
// as the server stops.
class libServer : public httplib::Server {
 public:
  explicit libServer(const HttpServerSettings& settings) : settings_(settings) {}

  // The library keeps a socket that was bound but never served open; this lets us close it.
  void closeUnservedListener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto accepted = SteadyClock::now();
    tlsConnection = sock;
    connectionStream strm(sock, settings_);
    bool ok = true;
    // A new connection's first request counts its header time from the connection's start; a
    // kept-alive connection may then idle for the read time-out before its next request.
    for (size_t served = 0; served < keep_alive_max_count_; ++served) {
      const bool first = served == 0;
      if (!awaitRequest(strm, sock, first ? settings_.readHeaderTimeout : settings_.readTimeout)) break;
      strm.beginRequest(first ? accepted : SteadyClock::now());
      bool closed = false;
      const bool last = stopping() || served + 1 == keep_alive_max_count_;
      ok = process_request(strm, last, closed, nullptr);
      // (The library does not always tell a failed write of its answer.)
      if (!ok || closed || last || strm.broken()) break;
    }
    tlsConnection = INVALID_SOCKET;
    shutdownAndCloseSocket(sock);
    return ok;
  }

  bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

  // Waits for the next request's first bytes, at most `limit`, giving up when the server stops.
  bool awaitRequest(const connectionStream& strm, socket_t sock, std::chrono::seconds limit) const {
    if (strm.hasBuffered()) return true;
    const auto deadline = SteadyClock::now() + limit;
    while (!stopping()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      if (waitSocketReadable(sock, std::min(left, std::chrono::milliseconds(100)))) return true;
    }
    return false;
  }

  const HttpServerSettings& settings_;
};

// Every connection gets a thread of its own (the library's default pool has a fixed handful of
// threads, which idle kept-alive connections would use up). shutdown() waits for all of them.
class connectionThreads final : public httplib::TaskQueue {
 public:
  explicit connectionThreads(size_t maxThreads) : maxThreads_(maxThreads) {}
  ~connectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    reapLocked();
    if (active_ >= maxThreads_) {
      pending_.push_back(std::move(fn));
      return;
    }
    ++active_;
    try {
      threads_.emplace_back();
      auto it = std::prev(threads_.end());
      it->thread = std::thread([this, it, task = fn]() mutable { run(it, std::move(task)); });
    } catch (const std::system_error&) {
      // No thread to be had: the connection waits for one of the running ones.
      threads_.pop_back();
      --active_;
      if (active_ == 0) {
        lock.unlock();
        fn();  // nobody else would pick it up
        return;
      }
      pending_.push_back(std::move(fn));
    }
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return active_ == 0 && pending_.empty(); });
    std::list<worker> all = std::move(threads_);
    lock.unlock();
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct worker {
    std::thread thread;
    bool done = false;
  };

  void run(std::list<worker>::iterator self, std::function<void()> task) {
    for (;;) {
      task();
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        self->done = true;
        --active_;
        if (active_ == 0) idle_.notify_all();
        return;
      }
      task = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  // Joins threads that have finished their work (they are at most returning).
  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done && it->thread.joinable()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<worker> threads_;
  std::deque<std::function<void()>> pending_;
  size_t active_ = 0;
};

bool declaresBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

}  // namespace

Error ServerClosedError() { return Error("http: Server closed", ErrorKind::ServerClosed); }

std::optional<std::string> ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> ServerRequest::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Result<std::string> ServerRequest::ReadBody(size_t limit) const {
  if (!bodyReader) return std::string();
  return bodyReader(limit);
}

ServerRequest ServerRequest::WithBody(std::string method, std::string path, std::string body) {
  ServerRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.bodyReader = [body = std::move(body)](size_t limit) -> Result<std::string> {
    return body.substr(0, std::min(limit, body.size()));
  };
  return req;
}

void ServerResponse::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFoldASCII(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> ServerResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  enum class Phase { Idle, Bound, Serving, Finished };

  HttpServerSettings settings;
  ServerHandler handler;
  libServer lib{settings};  // declared after the settings it reads
  // Fires when a shutdown gives up on the requests still running: their body reads stop and
  // their stop tokens fire.
  std::stop_source abandoned;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool shutdownRequested = false;
  bool stopCalled = false;
  int inFlight = 0;
  int port = 0;

  // Counts a request as running from the moment its handler starts until its answer is built.
  struct inFlightGuard {
    Impl& impl;
    explicit inFlightGuard(Impl& i) : impl(i) {
      std::lock_guard lock(impl.mu);
      ++impl.inFlight;
    }
    ~inFlightGuard() {
      std::lock_guard lock(impl.mu);
      --impl.inFlight;
      impl.cv.notify_all();
    }
  };

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    inFlightGuard guard(*this);

    ServerRequest view;
    view.method = req.method;
    if (tlsClientMethod) {
      view.method = std::move(*tlsClientMethod);
      tlsClientMethod.reset();
    }
    view.path = req.path;
    for (const auto& [key, value] : req.headers) view.headers.emplace_back(key, value);
    for (const auto& [key, value] : req.params) view.query.emplace_back(key, value);
    view.stop = abandoned.get_token();
    std::stop_source requestStop;
    std::optional<std::stop_callback<std::function<void()>>> relayAbandon;
    std::optional<disconnectWatch> watch;
    view.watchDisconnect = [&, sock = tlsConnection]() -> std::stop_token {
      if (!watch && sock != INVALID_SOCKET) {
        relayAbandon.emplace(abandoned.get_token(), std::function<void()>([&requestStop] { requestStop.request_stop(); }));
        watch.emplace(sock, requestStop);
      }
      return watch ? requestStop.get_token() : abandoned.get_token();
    };
    // Left alone, the library would compress bodies for clients that accept it (and cut our 200
    // answer to a Range that reached it in a head too long to edit, a streamed file from its
    // start, not the range's). Every answer here is the whole body as the handler wrote it. The
    // request is the library's own non-const object; only the handler's view of it is const.
    auto& libRequest = const_cast<httplib::Request&>(req);
    libRequest.ranges.clear();
    libRequest.headers.erase("Accept-Encoding");

    // A body read through the library is consumed as it arrives: we keep what the handler asked
    // for and drop the rest, and stop reading once the rest passes the drain limit.
    bool bodyTouched = false;
    bool bodyLeftUnread = false;
    auto readBody = [&](size_t limit) -> Result<std::string> {
      if (bodyTouched) return Fail("request body was already read");
      bodyTouched = true;
      std::string kept;
      size_t total = 0;
      bool cut = false;
      const bool complete = (*reader)([&](const char* data, size_t n) {
        if (abandoned.stop_requested()) return false;
        kept.append(data, std::min(n, limit - kept.size()));
        total += n;
        if (total - kept.size() > kDrainLimit) {
          cut = true;
          return false;
        }
        return true;
      });
      if (cut) {
        bodyLeftUnread = true;
        return kept;
      }
      if (!complete) {
        bodyLeftUnread = true;
        return Fail("read request body: the body ended before it was complete");
      }
      return kept;
    };
    if (reader != nullptr) {
      view.bodyReader = readBody;
    } else {
      // The library does not read bodies of other methods; such a body is never looked at.
      if (declaresBody(req)) bodyLeftUnread = true;
    }

    ServerResponse out;
    try {
      handler(view, out);
    } catch (const std::exception&) {
      out = ServerResponse{};
      out.status = 500;
      out.SetHeader("Content-Type", "text/plain; charset=utf-8");
      out.body = "Internal Server Error\n";
    }
    if (reader != nullptr && !bodyTouched) (void)readBody(0);

    res.status = out.status;
    std::string contentType;
    for (auto& [key, value] : out.headers) {
      if (EqualFoldASCII(key, "Content-Type")) {
        contentType = value;
      } else if (!EqualFoldASCII(key, "Content-Length")) {
        res.set_header(key, value);
      }
    }
    // What is left of the body would be read as the next request; tell the client to close.
    if (bodyLeftUnread) res.set_header("Connection", "close");

    if (out.file) {
      std::shared_ptr<File> file = out.file->file;
      res.set_content_provider(
          static_cast<size_t>(out.file->length), contentType,
          [file](size_t /*offset*/, size_t length, httplib::DataSink& sink) {
            char buf[64 * 1024];
            auto n = file->Read(buf, std::min(length, sizeof buf));
            if (!n || *n == 0) return false;  // the file ended early or failed: cut the answer
            return sink.write(buf, *n);
          });
    } else if (!contentType.empty()) {
      res.set_content(out.body, contentType);
    } else {
      res.body = std::move(out.body);
    }
  }
};

HttpServer::HttpServer(HttpServerSettings settings, ServerHandler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
  Impl& impl = *impl_;
  httplib::Server& lib = impl.lib;

  // Our connection loop keeps the deadlines (connectionStream). These settings are what the
  // library announces in its Keep-Alive header: an idle connection lives for the read time-out.
  lib.set_keep_alive_timeout(static_cast<time_t>(impl.settings.readTimeout.count()));
  lib.set_keep_alive_max_count(kMaxRequestsPerConnection);
  lib.set_read_timeout(static_cast<time_t>(impl.settings.readTimeout.count()), 0);
  lib.set_write_timeout(static_cast<time_t>(impl.settings.writeTimeout.count()), 0);
  lib.set_socket_options(applyListenSocketOptions);
  lib.new_task_queue = [] { return new connectionThreads(kMaxConnectionThreads); };

  // Every request goes to our one handler, which does its own exact-path routing.
  auto plain = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.handle(req, res, nullptr);
  };
  auto withBody = [&impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { impl.handle(req, res, &reader); };
  lib.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
    // Methods the library parses but never routes (TRACE, CONNECT) are answered here.
    static const char* const routed[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const char* m : routed) {
      if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
    }
    impl.handle(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Any path, line breaks included (a decoded "%0A"), which "." would not match.
  static constexpr const char* kAnyPath = "[\\s\\S]*";
  lib.Get(kAnyPath, plain);  // also HEAD
  lib.Options(kAnyPath, plain);
  lib.Post(kAnyPath, withBody);
  lib.Post(kAnyPath, plain);
  lib.Put(kAnyPath, withBody);
  lib.Put(kAnyPath, plain);
  lib.Patch(kAnyPath, withBody);
  lib.Patch(kAnyPath, plain);
  lib.Delete(kAnyPath, withBody);
  lib.Delete(kAnyPath, plain);
}

HttpServer::~HttpServer() {
  std::lock_guard lock(impl_->mu);
  if (impl_->phase == Impl::Phase::Bound) impl_->lib.closeUnservedListener();
}

Status HttpServer::Listen() {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.mu);
  if (impl.shutdownRequested) return Fail(ServerClosedError());
  if (impl.phase != Impl::Phase::Idle) return Fail("server is already bound");
  const std::string& host = impl.settings.host;
  clearLastSocketError();
  int port = impl.settings.port;
  bool bound = false;
  if (port == 0) {
    port = impl.lib.bind_to_any_port(host);
    bound = port > 0;
  } else {
    bound = impl.lib.bind_to_port(host, port);
  }
  if (!bound) {
    std::string reason = lastSocketErrorText();
    if (reason.empty()) reason = "cannot bind the address";
    return Failf("bind {}:{}: {}", host, impl.settings.port, reason);
  }
  impl.port = port;
  impl.phase = Impl::Phase::Bound;
  return Ok();
}

int HttpServer::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status HttpServer::Serve() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.phase != Impl::Phase::Bound) return Fail("server is not bound");
    if (impl.shutdownRequested) {
      impl.lib.closeUnservedListener();
      impl.phase = Impl::Phase::Finished;
      impl.cv.notify_all();
      return Fail(ServerClosedError());
    }
    impl.phase = Impl::Phase::Serving;
  }
  // Returns once the listener is closed and every connection has ended.
  const bool clean = impl.lib.listen_after_bind();
  std::lock_guard lock(impl.mu);
  impl.phase = Impl::Phase::Finished;
  impl.cv.notify_all();
  if (impl.shutdownRequested) return Fail(ServerClosedError());
  return Failf("accept on {}:{}: {}", impl.settings.host, impl.port,
               clean ? "the listener was closed" : "the listener failed");
}

Status HttpServer::Shutdown(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  Impl& impl = *impl_;
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(impl.mu);
  impl.shutdownRequested = true;
  for (;;) {
    // The library ignores a stop before its accept loop runs, so we close the listener only once
    // it is running (and only once: a second stop is not allowed).
    if (impl.phase == Impl::Phase::Serving && !impl.stopCalled && impl.lib.is_running()) {
      impl.stopCalled = true;
      lock.unlock();
      impl.lib.stop();
      lock.lock();
      continue;
    }
    const bool listenerClosed = impl.phase == Impl::Phase::Idle ||
                                impl.phase == Impl::Phase::Finished || impl.stopCalled;
    if (listenerClosed && impl.inFlight == 0) return Ok();
    const auto now = Clock::now();
    if (now >= deadline) {
      impl.abandoned.request_stop();
      return Fail(Error(fmt::format("requests still running after {} ms", limit.count()),
                        ErrorKind::Timeout));
    }
    // Finished requests wake us; the short step covers the listener coming up.
    impl.cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)));
  }
}

}  // namespace connector
