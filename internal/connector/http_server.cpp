// The HTTP layer: an event-driven HTTP/1.1 server on Boost.Asio and Boost.Beast. Every Beast
// header of the program is compiled here, behind the request/response view of http_server.h.
#include <utility>
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include "internal/connector/http_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/connector/http_server_platform.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;

// Limits on what a request may carry before it is refused and its connection closed.
constexpr uint32_t kHeaderLimit = 32 * 1024;  // request line and header fields
constexpr size_t kMaxHeaderFields = 100;
constexpr size_t kMaxTargetLength = 8 * 1024;
// What a handler did not ask for of a body is still consumed, up to this much, so that the
// connection can carry the next request; beyond it the connection closes after the answer.
constexpr size_t kDrainLimit = 1024 * 1024;
// After an answer that ends a connection, what the client still sends is read and dropped for a
// short while, so that closing with unread bytes does not reset the connection (which would lose
// the answer on the client's side before it is read).
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerLimit = 8 * 1024 * 1024;
// Once a shutdown has given up on the running requests, their answers get this long to leave.
constexpr auto kAbandonGrace = 250ms;
// Out of descriptors: accepting pauses this long instead of spinning on the error.
constexpr auto kAcceptBackoff = 50ms;
// The first read of a request; a head that is longer is read on by the parser.
constexpr size_t kIdleReadSize = 2048;
// A thread beyond the base count leaves once it has had no work for this long.
constexpr auto kRunnerIdle = 2s;
// How often a blocking body read looks at the shutdown's stop.
constexpr auto kPollStep = 50ms;

// Percent-decodes once; "+" means a space in a query, not in a path. A "%" that does not start
// an escape stays as it is.
std::string percentDecode(std::string_view in, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      const int hi = hex(in[i + 1]);
      const int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// "a=1&b=x%3Dy&c": pairs in order, each split at its first "=" (a value may hold more).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percentDecode(pair, true), std::string());
    } else {
      out.emplace_back(percentDecode(pair.substr(0, eq), true), percentDecode(pair.substr(eq + 1), true));
    }
  }
  return out;
}

// The Date field's text for now, made once a second per thread.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::chrono::sys_seconds cachedAt{};
  thread_local std::string cached;
  const auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (secs != cachedAt || cached.empty()) {
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::weekday wd{day};
    const std::chrono::hh_mm_ss hms{secs - day};
    cached = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                         static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                         static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                         hms.seconds().count());
    cachedAt = secs;
  }
  return cached;
}

std::string_view reasonPhrase(int status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text == "<unknown-status>" ? std::string_view("Status") : std::string_view(text.data(), text.size());
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A field value may hold visible characters, spaces and tabs, nothing else of the control range.
bool cleanFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// While a request runs, watches its connection from a thread of its own: a connection that reads
// as ended (the client went away) fires the stop. Bytes from the client (more of the body, or a
// further request) end the watch, since nothing more can be told then.
class disconnectWatch {
 public:
  disconnectWatch(NativeSocket sock, std::stop_source stop)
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
  class session;

  HttpServerSettings settings;
  ServerHandler handler;
  // Fires when a shutdown gives up on the requests still running: their body reads stop and
  // their stop tokens fire.
  std::stop_source abandoned;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool shutdownRequested = false;
  bool acceptorClosed = false;
  int port = 0;
  std::optional<Error> acceptError;
  std::unordered_map<session*, std::weak_ptr<session>> sessions;  // under mu

  std::atomic<bool> stopping{false};
  // Requests between their first byte and the end of their answer.
  std::atomic<int> active{0};

  // The threads that run the event loop. Handlers run on them and may block (a repair takes
  // minutes), so whenever a handler starts and no other thread is left free for the loop, one
  // more is started; surplus threads leave once their handlers are done.
  std::mutex runnersMu;
  struct runner {
    std::thread thread;
    bool done = false;
    bool extra = false;  // started for a blocked handler, beyond the base count
  };
  std::list<runner> runnerThreads;  // under runnersMu, besides the thread in Serve
  std::atomic<int> runners{0};
  std::atomic<int> busy{0};
  int baseRunners = 2;

  // Declared after everything its handlers touch, so that it goes first.
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;  // on its own strand once serving
  std::optional<net::steady_timer> acceptBackoff;
  std::optional<net::steady_timer> abandonTimer;

  ~Impl() {
    // Sessions still queued in the loop (a Serve that never ran) go before the loop does.
    acceptor.reset();
  }

  void enterHandler() {
    const int nowBusy = busy.fetch_add(1) + 1;
    if (runners.load() - nowBusy < 1) spawnRunner();
  }
  void leaveHandler() { busy.fetch_sub(1); }

  void spawnRunner() {
    std::lock_guard lock(runnersMu);
    reapRunnersLocked();
    if (runners.load() - busy.load() >= 1) return;
    runners.fetch_add(1);
    try {
      runnerThreads.emplace_back();
      auto it = std::prev(runnerThreads.end());
      it->extra = true;
      it->thread = std::thread([this, it] { runLoop(&*it); });
    } catch (const std::system_error&) {
      // No thread to be had: the running ones carry on.
      runnerThreads.pop_back();
      runners.fetch_sub(1);
    }
  }

  void reapRunnersLocked() {
    for (auto it = runnerThreads.begin(); it != runnerThreads.end();) {
      if (it->done && it->thread.joinable()) {
        it->thread.join();
        it = runnerThreads.erase(it);
      } else {
        ++it;
      }
    }
  }

  // `self` is null for the thread in Serve. Base threads stay; an extra thread leaves only after
  // it has found no work for a while, so a burst does not start and end threads in a loop.
  void runLoop(runner* self) {
    const bool extra = self != nullptr && self->extra;
    for (;;) {
      const size_t ran = extra ? ioc.run_one_for(kRunnerIdle) : ioc.run_one();
      if (ioc.stopped()) break;
      if (!extra || ran != 0 || runners.load() - busy.load() <= baseRunners) continue;
      std::lock_guard lock(runnersMu);
      if (runners.load() - busy.load() > baseRunners) {
        runners.fetch_sub(1);
        self->done = true;
        return;
      }
    }
    if (self != nullptr) {
      std::lock_guard lock(runnersMu);
      self->done = true;
    }
  }

  void requestEnded() {
    if (active.fetch_sub(1) == 1 && stopping.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  void doAccept();
  void closeAcceptor();
  // Posts `what` to every session's strand.
  template <class Fn>
  void forEachSession(Fn what);
};

// One connection: reads a request head, hands the request to the handler, writes the answer,
// and goes round again while the connection is kept alive. Each phase has its own deadline.
class HttpServer::Impl::session : public std::enable_shared_from_this<session> {
 public:
  session(Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)), accepted_(SteadyClock::now()) {}

  ~session() {
    if (counted_) srv_.requestEnded();
    std::lock_guard lock(srv_.mu);
    srv_.sessions.erase(this);
  }

  void start() {
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard lock(srv_.mu);
      if (srv_.stopping.load()) return close();
      srv_.sessions.emplace(this, weak_from_this());
    }
    awaitRequest();
  }

  // A shutdown began: an idle connection ends now, a busy one after its answer.
  void onShutdown() {
    if (state_ == state::idle || state_ == state::lingering) close();
  }
  void forceClose() { close(); }
  auto get_executor() { return stream_.get_executor(); }

 private:
  enum class state { idle, request, lingering, closed };
  enum class pump { complete, cut, failed };

  void awaitRequest() {
    if (srv_.stopping.load()) return close();
    state_ = state::idle;
    if (buffer_.size() > 0) return beginRequest();
    // An idle connection keeps no more memory than it needs: thousands of them may be open.
    if (buffer_.capacity() > 2 * kIdleReadSize) buffer_.shrink_to_fit();
    stream_.expires_at(first_ ? accepted_ + srv_.settings.readHeaderTimeout
                              : SteadyClock::now() + srv_.settings.readTimeout);
    stream_.async_read_some(buffer_.prepare(kIdleReadSize), [self = shared_from_this()](error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec || n == 0) return self->close();
      self->beginRequest();
    });
  }

  void beginRequest() {
    state_ = state::request;
    if (!counted_) {
      counted_ = true;
      srv_.active.fetch_add(1);
    }
    const auto start = first_ ? accepted_ : SteadyClock::now();
    headerDeadline_ = std::min(start + srv_.settings.readHeaderTimeout, start + srv_.settings.readTimeout);
    requestDeadline_ = start + srv_.settings.readTimeout;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // handlers set their own
    bodyTouched_ = false;
    continueSent_ = false;
    closeAfter_ = false;
    stream_.expires_at(headerDeadline_);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(error_code ec) {
    writeDeadline_ = SteadyClock::now() + srv_.settings.writeTimeout;
    if (ec) {
      // A client that went away or ran out of time gets no answer.
      if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return close();
      }
      if (ec == http::error::header_limit) {
        // A request line that does not end within the limit is a target too long; the parser
        // takes the target once the request line is complete.
        return respondError(parser_->get().target().empty() ? 414 : 431);
      }
      return respondError(400);
    }
    if (const int status = checkHead(); status != 0) return respondError(status);
    dispatch();
  }

  // What the parser lets through but we do not: the checks that keep one request from being
  // read as two (or two as one) by us and by whatever stands in front of us.
  int checkHead() const {
    const auto& req = parser_->get();
    if (req.target().size() > kMaxTargetLength) return 414;
    size_t fields = 0;
    size_t lengths = 0;
    size_t codings = 0;
    bool chunkedOnly = true;
    for (const auto& f : req) {
      if (++fields > kMaxHeaderFields) return 431;
      const std::string_view value(f.value().data(), f.value().size());
      if (!cleanFieldValue(value)) return 400;
      if (f.name() == http::field::content_length) {
        ++lengths;
        if (!isDigits(TrimSpace(value))) return 400;
      } else if (f.name() == http::field::transfer_encoding) {
        ++codings;
        if (!EqualFoldASCII(TrimSpace(value), "chunked")) chunkedOnly = false;
      }
    }
    if (lengths > 1) return 400;
    if (codings > 0 && lengths > 0) return 400;
    if (codings > 1) return 400;
    if (codings == 1 && !chunkedOnly) return 501;
    return 0;
  }

  void dispatch() {
    auto& req = parser_->get();
    ServerRequest view;
    view.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    view.path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) view.query = parseQuery(target.substr(q + 1));
    view.headers.reserve(16);
    for (const auto& f : req) {
      view.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    view.stop = srv_.abandoned.get_token();
    // Made only for handlers that ask: a stop source costs an allocation, a watch a thread.
    std::optional<std::stop_source> requestStop;
    std::optional<std::stop_callback<std::function<void()>>> relayAbandon;
    std::optional<disconnectWatch> watch;
    const NativeSocket sock = stream_.socket().native_handle();
    view.watchDisconnect = [&, sock]() -> std::stop_token {
      if (!watch) {
        requestStop.emplace();
        relayAbandon.emplace(srv_.abandoned.get_token(),
                             std::function<void()>([&requestStop] { requestStop->request_stop(); }));
        watch.emplace(sock, *requestStop);
      }
      return requestStop->get_token();
    };
    view.bodyReader = [this](size_t limit) { return readBody(limit); };

    ServerResponse out;
    srv_.enterHandler();
    try {
      srv_.handler(view, out);
    } catch (const std::exception&) {
      out = ServerResponse{};
      out.status = 500;
      out.SetHeader("Content-Type", "text/plain; charset=utf-8");
      out.body = "Internal Server Error\n";
    }
    if (out.stream && req.method() != http::verb::head) {
      // The stream keeps watching the connection, so that a client that goes away ends it even
      // while there is nothing to send.
      const std::stop_token stop = view.StopOnDisconnect();
      streamBody(out, stop);
      watch.reset();
      relayAbandon.reset();
      srv_.leaveHandler();
      return close();
    }
    watch.reset();
    relayAbandon.reset();
    if (!parser_->is_done()) {
      // A refused caller's body is never read; anyone else's is consumed up to a limit, so the
      // connection can carry the next request.
      if (out.status == 401 || bodyTouched_ || srv_.abandoned.stop_requested()) {
        closeAfter_ = true;
      } else {
        bodyTouched_ = true;
        size_t seen = 0;
        if (pumpBody([&](const char*, size_t n) { return (seen += n) <= kDrainLimit; }) != pump::complete) {
          closeAfter_ = true;
        }
      }
    }
    srv_.leaveHandler();
    if (!req.keep_alive() || srv_.stopping.load()) closeAfter_ = true;
    // An answer later than the write time-out is not sent.
    if (SteadyClock::now() >= writeDeadline_) return close();
    respond(out, req.method() == http::verb::head, req.version());
  }

  Result<std::string> readBody(size_t limit) {
    if (bodyTouched_) return Fail("request body was already read");
    bodyTouched_ = true;
    std::string kept;
    size_t dropped = 0;
    const pump result = pumpBody([&](const char* data, size_t n) {
      const size_t take = std::min(n, limit - kept.size());
      kept.append(data, take);
      dropped += n - take;
      return dropped <= kDrainLimit;
    });
    if (result == pump::failed) {
      closeAfter_ = true;
      return Fail("read request body: the body ended before it was complete");
    }
    if (result == pump::cut) closeAfter_ = true;
    return kept;
  }

  // Reads the body on the handler's thread, handing each piece to `sink` until the body ends,
  // `sink` says no more, or the body cannot be read (its framing is wrong, the client went
  // away, its time ran out or the shutdown gave it up).
  template <class Sink>
  pump pumpBody(Sink sink) {
    if (parser_->is_done()) return pump::complete;
    sendContinueIfAsked();
    std::array<char, 64 * 1024> chunk;
    for (;;) {
      if (parser_->is_done()) return pump::complete;
      auto& body = parser_->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      if (buffer_.size() > 0) {
        error_code ec;
        const size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        const size_t got = chunk.size() - body.size;
        if (got > 0 && !sink(chunk.data(), got)) return pump::cut;
        if (!ec && (used > 0 || got > 0)) continue;
        if (ec == http::error::need_buffer) continue;
        if (ec && ec != http::error::need_more) return pump::failed;
      }
      const long long n = receive(buffer_.prepare(64 * 1024));
      if (n <= 0) return pump::failed;
      buffer_.commit(static_cast<size_t>(n));
    }
  }

  // One blocking read for the handler's thread, within the request's deadline.
  long long receive(net::mutable_buffer into) {
    const NativeSocket sock = stream_.socket().native_handle();
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(requestDeadline_ - SteadyClock::now());
      if (left.count() <= 0) return -1;
      const bool readable = waitSocketReadable(sock, std::min<std::chrono::milliseconds>(left, kPollStep));
      // Checked after the wait too: bytes that arrive once the shutdown gave the request up are
      // not taken.
      if (srv_.abandoned.stop_requested()) return -1;
      if (!readable) continue;
      bool wouldBlock = false;
      const long long n = socketReceive(sock, static_cast<char*>(into.data()), into.size(), wouldBlock);
      if (n >= 0) return n;
      if (!wouldBlock) return -1;
    }
  }

  // "Expect: 100-continue" is granted only once the handler asks for the body, which it does
  // after the token check.
  void sendContinueIfAsked() {
    if (continueSent_ || buffer_.size() > 0 || parser_->get().version() < 11) return;
    const auto expect = parser_->get().find(http::field::expect);
    if (expect == parser_->get().end() || !EqualFoldASCII(TrimSpace(std::string_view(expect->value())), "100-continue")) {
      return;
    }
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const NativeSocket sock = stream_.socket().native_handle();
    size_t sent = 0;
    while (sent < kContinue.size()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(writeDeadline_ - SteadyClock::now());
      if (left.count() <= 0 || !waitSocketWritable(sock, left)) return;
      bool wouldBlock = false;
      const long long n = socketSend(sock, kContinue.data() + sent, kContinue.size() - sent, wouldBlock);
      if (n < 0 && !wouldBlock) return;
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }

  // Writes on the handler's thread: the head, then what the stream function produces. The
  // connection ends after it, so the body needs no length and no chunking.
  void streamBody(const ServerResponse& out, std::stop_token stop) {
    closeAfter_ = true;
    ServerResponse head = out;
    head.body.clear();
    head.file.reset();
    buildHead(head, std::nullopt, parser_->get().version());
    if (!writeBlocking(head_, stop)) return;
    const ServerResponse::StreamWrite write = [this, stop](std::string_view piece) {
      return writeBlocking(piece, stop);
    };
    out.stream(write, stop);
  }

  bool writeBlocking(std::string_view data, const std::stop_token& stop) {
    const NativeSocket sock = stream_.socket().native_handle();
    const auto deadline = SteadyClock::now() + srv_.settings.writeTimeout;
    size_t sent = 0;
    while (sent < data.size()) {
      if (stop.stop_requested() || srv_.abandoned.stop_requested()) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      if (!waitSocketWritable(sock, std::min<std::chrono::milliseconds>(left, kPollStep))) continue;
      bool wouldBlock = false;
      const long long n = socketSend(sock, data.data() + sent, data.size() - sent, wouldBlock);
      if (n < 0 && !wouldBlock) return false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
  }

  void respondError(int status) {
    closeAfter_ = true;
    ServerResponse out;
    out.status = status;
    respond(out, false, 11);
  }

  // The status line and fields into head_; without a length the body runs to the connection's end.
  void buildHead(const ServerResponse& out, std::optional<int64_t> length, unsigned version) {
    head_.clear();
    head_.reserve(256);
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(out.status);
    head_ += ' ';
    head_ += reasonPhrase(out.status);
    head_ += "\r\n";
    bool hasDate = false;
    for (const auto& [key, value] : out.headers) {
      // The framing is ours; a value that could end the field is never written.
      if (EqualFoldASCII(key, "Content-Length") || EqualFoldASCII(key, "Transfer-Encoding") ||
          EqualFoldASCII(key, "Connection") || !cleanFieldValue(value) || !cleanFieldValue(key)) {
        continue;
      }
      hasDate = hasDate || EqualFoldASCII(key, "Date");
      head_ += key;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    }
    if (!hasDate) {
      head_ += "Date: ";
      head_ += httpDate();
      head_ += "\r\n";
    }
    if (length) {
      head_ += "Content-Length: ";
      head_ += std::to_string(*length);
      head_ += "\r\n";
    }
    if (closeAfter_) {
      head_ += "Connection: close\r\n";
    } else if (version < 11) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  void respond(const ServerResponse& out, bool headOnly, unsigned version) {
    for (const auto& [key, value] : out.headers) {
      if (EqualFoldASCII(key, "Connection") && EqualFoldASCII(TrimSpace(value), "close")) closeAfter_ = true;
    }
    const int64_t length = out.file ? out.file->length : static_cast<int64_t>(out.body.size());
    buildHead(out, length, version);

    if (out.file && !headOnly && length > 0) {
      file_ = out.file->file;
      fileTimer_.emplace(stream_.get_executor());
      fileTimer_->expires_at(writeDeadline_);
      fileTimer_->async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->close();  // the answer did not leave in time
      });
      asyncSendFile(stream_.socket(), head_, *file_, length, [self = shared_from_this()](error_code ec) {
        if (self->fileTimer_) self->fileTimer_->cancel();
        self->onWritten(ec);
      });
      return;
    }
    body_ = headOnly ? std::string() : out.body;
    stream_.expires_at(writeDeadline_);
    const std::array<net::const_buffer, 2> pieces{net::buffer(head_), net::buffer(body_)};
    net::async_write(stream_, pieces, [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(error_code ec) {
    file_.reset();
    body_.clear();
    if (ec) return close();
    endRequest();
    if (closeAfter_) return linger();
    first_ = false;
    parser_.reset();
    awaitRequest();
  }

  void endRequest() {
    if (counted_) {
      counted_ = false;
      srv_.requestEnded();
    }
  }

  void linger() {
    endRequest();
    state_ = state::lingering;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || srv_.stopping.load()) return close();
    lingerUntil_ = SteadyClock::now() + kLingerTime;
    lingerRead();
  }

  void lingerRead() {
    buffer_.clear();
    stream_.expires_at(lingerUntil_);
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || n == 0 || self->lingered_ > kLingerLimit) return self->close();
      self->lingerRead();
    });
  }

  void close() {
    if (state_ == state::closed) return;
    state_ = state::closed;
    endRequest();
    if (fileTimer_) fileTimer_->cancel();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  state state_ = state::idle;
  bool first_ = true;
  bool counted_ = false;
  bool bodyTouched_ = false;
  bool continueSent_ = false;
  bool closeAfter_ = false;
  SteadyClock::time_point accepted_;
  SteadyClock::time_point headerDeadline_{};
  SteadyClock::time_point requestDeadline_{};
  SteadyClock::time_point writeDeadline_{};
  SteadyClock::time_point lingerUntil_{};
  size_t lingered_ = 0;
  std::string head_;
  std::string body_;
  std::shared_ptr<File> file_;
  std::optional<net::steady_timer> fileTimer_;
};

void HttpServer::Impl::doAccept() {
  acceptor->async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (!acceptor->is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or memory): wait for connections to end instead of spinning.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE) {
        acceptBackoff.emplace(acceptor->get_executor());
        acceptBackoff->expires_after(kAcceptBackoff);
        acceptBackoff->async_wait([this](error_code waitEc) {
          if (!waitEc && acceptor->is_open()) doAccept();
        });
        return;
      }
      if (ec == net::error::connection_aborted || ec == net::error::connection_reset ||
          ec == net::error::try_again || ec == net::error::interrupted) {
        return doAccept();
      }
      {
        std::lock_guard lock(mu);
        acceptError = Error(fmt::format("accept on {}:{}: {}", settings.host, port, socketErrorText(ec)));
      }
      stopping.store(true);
      closeAcceptor();
      forEachSession([](session& s) { s.forceClose(); });
      return;
    }
    std::make_shared<session>(*this, std::move(sock))->start();
    doAccept();
  });
}

// Runs on the acceptor's strand (or before the loop runs).
void HttpServer::Impl::closeAcceptor() {
  error_code ec;
  if (acceptor && acceptor->is_open()) acceptor->close(ec);
  if (acceptBackoff) acceptBackoff->cancel();
  std::lock_guard lock(mu);
  acceptorClosed = true;
  cv.notify_all();
}

template <class Fn>
void HttpServer::Impl::forEachSession(Fn what) {
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu);
    all.reserve(sessions.size());
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) {
    net::post(s->get_executor(), [s, what] { what(*s); });
  }
}

HttpServer::HttpServer(HttpServerSettings settings, ServerHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen() {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.mu);
  if (impl.shutdownRequested) return Fail(ServerClosedError());
  if (impl.phase != Impl::Phase::Idle) return Fail("server is already bound");
  const std::string& host = impl.settings.host;
  auto fail = [&](const std::string& reason) {
    impl.acceptor.reset();
    return Failf("bind {}:{}: {}", host, impl.settings.port, reason);
  };
  error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) return fail("not an IP address");
  // This server is for callers on this machine only.
  if (!address.is_loopback()) return fail("not a loopback address");
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(impl.settings.port));
  raiseOpenFileLimit();
  ignoreBrokenPipe();
  impl.acceptor.emplace(net::make_strand(impl.ioc));
  if (impl.acceptor->open(endpoint.protocol(), ec); ec) return fail(socketErrorText(ec));
  applyListenSocketOptions(impl.acceptor->native_handle());
  if (impl.acceptor->bind(endpoint, ec); ec) return fail(socketErrorText(ec));
  if (impl.acceptor->listen(net::socket_base::max_listen_connections, ec); ec) return fail(socketErrorText(ec));
  impl.port = impl.acceptor->local_endpoint(ec).port();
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
      error_code ec;
      impl.acceptor->close(ec);
      impl.phase = Impl::Phase::Finished;
      impl.cv.notify_all();
      return Fail(ServerClosedError());
    }
    impl.phase = Impl::Phase::Serving;
  }
  impl.baseRunners = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  net::post(impl.acceptor->get_executor(), [&impl] { impl.doAccept(); });
  impl.runners.store(1);  // this thread
  {
    std::lock_guard lock(impl.runnersMu);
    while (impl.runners.load() < impl.baseRunners) {
      impl.runners.fetch_add(1);
      impl.runnerThreads.emplace_back();
      auto it = std::prev(impl.runnerThreads.end());
      it->thread = std::thread([&impl, it] { impl.runLoop(&*it); });
    }
  }
  // Returns once the listener is closed and every connection has ended.
  impl.runLoop(nullptr);
  for (;;) {
    std::list<Impl::runner> all;
    {
      std::lock_guard lock(impl.runnersMu);
      all = std::move(impl.runnerThreads);
      impl.runnerThreads.clear();
    }
    if (all.empty()) break;
    for (auto& r : all) {
      if (r.thread.joinable()) r.thread.join();
    }
  }
  std::lock_guard lock(impl.mu);
  impl.phase = Impl::Phase::Finished;
  impl.cv.notify_all();
  if (impl.acceptError && !impl.shutdownRequested) return Fail(*impl.acceptError);
  return Fail(ServerClosedError());
}

Status HttpServer::Shutdown(std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  const auto deadline = SteadyClock::now() + limit;
  std::unique_lock lock(impl.mu);
  impl.shutdownRequested = true;
  if (impl.phase == Impl::Phase::Idle || impl.phase == Impl::Phase::Finished) return Ok();
  if (impl.phase == Impl::Phase::Bound) {
    // Serve has not started: it will see the request and return at once.
    return Ok();
  }
  if (!impl.stopping.exchange(true)) {
    lock.unlock();
    net::post(impl.acceptor->get_executor(), [&impl] { impl.closeAcceptor(); });
    impl.forEachSession([](Impl::session& s) { s.onShutdown(); });
    lock.lock();
  }
  // New connections are refused once this returns.
  impl.cv.wait_until(lock, deadline, [&] { return impl.acceptorClosed || impl.phase == Impl::Phase::Finished; });
  while (impl.active.load() > 0 && impl.phase != Impl::Phase::Finished) {
    const auto now = SteadyClock::now();
    if (now >= deadline) break;
    impl.cv.wait_until(lock, std::min(deadline, now + kPollStep));
  }
  if (impl.active.load() == 0 || impl.phase == Impl::Phase::Finished) return Ok();
  lock.unlock();
  // Past the limit: running requests are given up, their answers get a moment to leave, and then
  // every connection is closed whatever its client does, so Serve returns.
  impl.abandoned.request_stop();
  net::post(impl.acceptor->get_executor(), [&impl] {
    if (impl.abandonTimer) return;
    impl.abandonTimer.emplace(impl.acceptor->get_executor());
    impl.abandonTimer->expires_after(kAbandonGrace);
    impl.abandonTimer->async_wait([&impl](error_code) { impl.forEachSession([](Impl::session& s) { s.forceClose(); }); });
  });
  return Fail(Error(fmt::format("requests still running after {} ms", limit.count()), ErrorKind::Timeout));
}

}  // namespace connector
