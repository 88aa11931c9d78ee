// The HTTP layer: an event-driven HTTP/1.1 server on Boost.Asio and Boost.Beast. Every Beast
// header of the program is compiled here, behind the request/response view of http_server.h.
//
// How a connection is served. Each connection belongs to one event loop (one thread with its own
// io_context) and is a small session object: while it waits for a request it holds no buffer, only
// a wait on its socket. When bytes arrive the loop reads them into its own buffer and hands them to
// Beast's parser, whose callbacks fill the handler's view of the head and judge the framing rules
// field by field. Once the head is complete the planner says where the handler runs: at once on
// the loop, or on one of a few handler threads, with the body read first by the loop when the
// handler wants it. A handler thread that asks for the body, watches for a client that goes away
// or writes a streamed answer hands that work to the loop and waits for its outcome; the loop
// itself never waits. Deadlines are not timers per operation: each loop looks at its sessions'
// deadlines a few times a second.
#include <utility>
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include "internal/connector/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/connector/handler_pool.h"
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
constexpr size_t kHeaderLimit = 32 * 1024;  // request line and header fields
constexpr size_t kMaxHeaderFields = 100;
constexpr size_t kMaxTargetLength = 8 * 1024;
// Of a body read for a handler, what lies beyond the bytes it keeps is consumed and dropped up to
// this much, so that the connection can carry the next request; beyond it the rest is not read and
// the connection closes after the answer.
constexpr size_t kDrainLimit = 1024 * 1024;
// After an answer that ends a connection, what the client still sends is read and dropped for a
// short while, so that closing with unread bytes does not reset the connection (which would lose
// the answer on the client's side before it is read).
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerLimit = 8 * 1024 * 1024;
// Once a shutdown has given up on the running requests, their answers get this long to leave.
constexpr auto kAbandonGrace = 100ms;
// Out of descriptors: accepting pauses this long instead of spinning on the error.
constexpr auto kAcceptBackoff = 50ms;
// Each loop reads into one buffer of this size, shared by its connections.
constexpr size_t kReadChunk = 64 * 1024;
// While a head is awaited, at most this much is read at a time: what follows a complete head (the
// next requests of a client that sends them without waiting) is kept by the connection until it
// is parsed, so a client that sends without reading the answers holds no more than this.
constexpr size_t kHeadReadSize = 4 * 1024;
// How often a loop looks for connections past their deadline.
constexpr auto kSweepPeriod = 250ms;

constexpr auto kNever = SteadyClock::time_point::max();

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

// The status line and fields of an answer; without a length the body runs to the connection's end.
void buildHead(std::string& head, const ServerResponse& out, std::optional<int64_t> length, unsigned version,
               bool closeAfter) {
  head.clear();
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(out.status);
  head += ' ';
  head += reasonPhrase(out.status);
  head += "\r\n";
  bool hasDate = false;
  for (const auto& [key, value] : out.headers) {
    // The framing is ours; a value that could end the field is never written.
    if (EqualFoldASCII(key, "Content-Length") || EqualFoldASCII(key, "Transfer-Encoding") ||
        EqualFoldASCII(key, "Connection") || !cleanFieldValue(value) || !cleanFieldValue(key)) {
      continue;
    }
    hasDate = hasDate || EqualFoldASCII(key, "Date");
    head += key;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!hasDate) {
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
  }
  if (length) {
    head += "Content-Length: ";
    head += std::to_string(*length);
    head += "\r\n";
  }
  if (closeAfter) {
    head += "Connection: close\r\n";
  } else if (version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
}

// One piece of work a handler thread hands to the loop, and the wait for its outcome. The loop
// always finishes it: the work completes, fails, or the connection is closed under it.
class handoff {
 public:
  void finish(bool ok) {
    // Notified under the lock: the waiter owns this object and may end it as soon as it sees done.
    std::lock_guard lock(mu_);
    ok_ = ok;
    done_ = true;
    cv_.notify_one();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

// What became of a request body read for a handler.
struct bodyRead {
  enum class outcome { none, complete, cut, failed };
  outcome result = outcome::none;
  size_t keep = 0;  // bytes kept for the handler
  std::string kept;
  size_t dropped = 0;
  bool taken = false;      // ReadBody was called
  handoff* waiter = nullptr;  // the handler thread waiting for this read
};

// Beast's parser with callbacks of our own: the head goes straight into the handler's view, the
// framing rules that the parser lets through but we do not are judged field by field (the checks
// that keep one request from being read as two, or two as one, by us and by whatever stands in
// front of us), and body bytes go to the read in progress.
class requestParser final : public http::basic_parser<true> {
 public:
  ServerRequest* view = nullptr;
  bodyRead* body = nullptr;
  int verdict = 0;  // the status that refuses the head, 0 when it is acceptable
  bool sawTarget = false;
  bool expectContinue = false;
  unsigned version = 11;
  http::verb method = http::verb::unknown;

 private:
  void refuse(int status) {
    if (verdict == 0) verdict = status;
  }

  void on_request_impl(http::verb m, std::string_view methodText, std::string_view target, int v,
                       error_code&) override {
    sawTarget = true;
    method = m;
    version = static_cast<unsigned>(v);
    if (target.size() > kMaxTargetLength) refuse(414);
    view->method.assign(methodText);
    view->headers.reserve(8);
    const size_t q = target.find('?');
    view->path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) view->query = parseQuery(target.substr(q + 1));
  }

  void on_response_impl(int, std::string_view, int, error_code&) override {}

  void on_field_impl(http::field name, std::string_view nameText, std::string_view value, error_code&) override {
    if (++fields_ > kMaxHeaderFields) refuse(431);
    if (!cleanFieldValue(value)) refuse(400);
    if (name == http::field::content_length) {
      ++lengths_;
      if (!isDigits(TrimSpace(value))) refuse(400);
    } else if (name == http::field::transfer_encoding) {
      ++codings_;
      if (!EqualFoldASCII(TrimSpace(value), "chunked")) chunkedOnly_ = false;
    } else if (name == http::field::expect && !sawExpect_) {
      sawExpect_ = true;
      expectContinue = EqualFoldASCII(TrimSpace(value), "100-continue");
    }
    view->headers.emplace_back(nameText, value);
  }

  void on_header_impl(error_code&) override {
    if (lengths_ > 1) refuse(400);
    if (codings_ > 0 && lengths_ > 0) refuse(400);
    if (codings_ > 1) refuse(400);
    if (codings_ == 1 && !chunkedOnly_) refuse(501);
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(std::string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view data, error_code& ec) override { return take(data, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(std::string_view data, error_code& ec) {
    const size_t room = body->keep - std::min(body->keep, body->kept.size());
    const size_t n = std::min(room, data.size());
    body->kept.append(data.data(), n);
    body->dropped += data.size() - n;
    // Not worth reading on: the rest stays unread and the connection ends after the answer.
    if (body->dropped > kDrainLimit) ec = http::error::body_limit;
    return data.size();
  }

  size_t fields_ = 0;
  size_t lengths_ = 0;
  size_t codings_ = 0;
  bool chunkedOnly_ = true;
  bool sawExpect_ = false;
};

// Fires a request's own stop when the shutdown gives it up.
struct relayStop {
  std::stop_source* to;
  void operator()() const { to->request_stop(); }
};

// One request from its first byte to the end of its answer.
struct exchange {
  requestParser parser;
  ServerRequest view;
  ServerResponse out;
  RequestPlan plan;
  bodyRead body;
  size_t headBytes = 0;  // of the head, parsed so far
  bool onPool = false;
  bool continueSent = false;
  bool streamed = false;
  SteadyClock::time_point headerDeadline{};
  SteadyClock::time_point requestDeadline{};
  SteadyClock::time_point writeDeadline{};
  std::string head;
  std::shared_ptr<File> file;
  std::optional<std::stop_source> requestStop;
  std::optional<std::stop_callback<relayStop>> relayAbandon;

  exchange() {
    parser.view = &view;
    parser.body = &body;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the handlers set their own
  }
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
  struct loop;

  HttpServerSettings settings;
  ServerHandler handler;
  RequestPlanner planner;
  fileSendMode fileMode = fileSendMode::zeroCopy;
  // Fires when a shutdown gives up on the requests still running: their body reads stop and
  // their stop tokens fire.
  std::stop_source abandoned;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool shutdownRequested = false;
  bool acceptorClosed = false;
  std::atomic<bool> loopsReleased{false};
  int port = 0;
  std::optional<Error> acceptError;

  std::atomic<bool> stopping{false};
  // Requests between their first byte and the end of their answer.
  std::atomic<int> active{0};
  // Connections counted against the limit (from their accept until they are closed).
  std::atomic<size_t> connections{0};
  // Session objects alive: the loops end once none is left after a shutdown.
  std::atomic<size_t> live{0};

  HandlerPool pool;
  // Declared after everything their handlers touch, so that they go first.
  std::vector<std::unique_ptr<loop>> loops;
  size_t nextLoop = 0;                     // on loop 0
  std::optional<tcp::acceptor> acceptor;   // on loop 0
  std::optional<net::steady_timer> acceptBackoff;
  std::optional<net::steady_timer> abandonTimer;

  // Defined once `loop` is complete: the constructor must be able to destroy `loops`.
  explicit Impl(size_t handlerThreads);

  void requestEnded() {
    if (active.fetch_sub(1) == 1 && stopping.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  void doAccept();
  void closeAcceptor();
  // Once shut down, with the listener closed and every session gone, lets the loops end.
  void maybeRelease();
  // Runs `what` on every session, each on its own loop.
  template <class Fn>
  void forEachSession(Fn what);
};

// An event loop: one thread, its own io_context and its own share of the connections. Everything
// about its sessions happens on its thread, so they need no locks.
struct HttpServer::Impl::loop {
  Impl& srv;
  session* first = nullptr;  // the sessions of this loop, linked through the sessions
  size_t count = 0;
  std::unique_ptr<char[]> scratch{new char[kReadChunk]};
  bool sweeping = false;
  // Declared after everything its handlers touch, so that it goes first; the timer and the guard
  // go before it.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  net::steady_timer sweep{ioc};

  explicit loop(Impl& s) : srv(s), guard(ioc.get_executor()) {}

  void link(session* s);
  void unlink(session* s);
  template <class Fn>
  void each(Fn fn);
  void armSweep();
  void onSweep();
  // Takes a new connection; beyond the limit only in place of one that waits for a request.
  void admit(tcp::socket sock, bool overLimit);
  bool evictOldest();
};

HttpServer::Impl::Impl(size_t handlerThreads) : pool(handlerThreads) {}

class HttpServer::Impl::session : public std::enable_shared_from_this<session> {
 public:
  session(loop& l, tcp::socket sock) : loop_(l), sock_(std::move(sock)), accepted_(SteadyClock::now()) {
    loop_.srv.live.fetch_add(1);
    loop_.link(this);
  }

  ~session() {
    if (counted_) srv().requestEnded();
    loop_.unlink(this);
    Impl& s = srv();
    if (s.live.fetch_sub(1) == 1) s.maybeRelease();
  }

  session(const session&) = delete;
  session& operator=(const session&) = delete;

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.non_blocking(true, ec);
    if (ec || srv().stopping.load()) return close();
    awaitRequest();
  }

  // A shutdown began: an idle connection ends now, a busy one after its answer.
  void onShutdown() {
    if (state_ == state::idle || state_ == state::lingering) close();
  }
  // The shutdown gave up on the running requests: a body still being read is not waited for.
  void onAbandon() {
    if (state_ == state::body) cancelWaits();
  }
  void forceClose() { close(); }

  void onDeadline() {
    switch (state_) {
      case state::body:
        // The handler hears of it as a body that could not be read.
        cancelWaits();
        deadline_ = kNever;
        break;
      case state::handler:
      case state::closed:
        break;
      default:
        // No answer for a request that did not arrive in time; an answer that did not leave in
        // time is cut off.
        close();
    }
  }

  bool waitsForRequest() const { return state_ == state::idle || state_ == state::head; }

  SteadyClock::time_point deadline_ = kNever;
  SteadyClock::time_point waitingSince_{};  // when it began to wait for its current request
  session* prev_ = nullptr;
  session* next_ = nullptr;

 private:
  enum class state { idle, head, body, handler, streaming, writing, lingering, closed };

  Impl& srv() { return loop_.srv; }
  std::shared_ptr<session> self() { return shared_from_this(); }

  // ---- waiting for and reading a request head ----

  void awaitRequest() {
    if (srv().stopping.load()) return close();
    ex_.reset();
    closeAfter_ = false;
    state_ = state::idle;
    waitingSince_ = SteadyClock::now();
    deadline_ = first_ ? accepted_ + srv().settings.readHeaderTimeout : waitingSince_ + srv().settings.readTimeout;
    if (!inbuf_.empty()) {
      // Pipelined: the next request is taken from the loop's queue, not from inside this call,
      // so a long row of them does not pile up on the stack.
      net::post(sock_.get_executor(), [s = self()] {
        if (s->state_ == state::idle) s->readHead(true);
      });
      return;
    }
    // An idle connection keeps no more memory than it needs: thousands of them may be open.
    if (inbuf_.capacity() > 0) std::string().swap(inbuf_);
    waitThen(&session::onHeadReadable);
  }

  // A wait for the socket to become readable, then `next` (unless the session was closed meanwhile).
  void waitThen(void (session::*next)(error_code)) {
    sock_.async_wait(tcp::socket::wait_read, [s = self(), next](error_code ec) { ((*s).*next)(ec); });
  }

  void onHeadReadable(error_code ec) {
    if (state_ == state::closed) return;
    if (ec) return close();
    readHead(false);
  }

  // Reads what has arrived (or only the bytes kept from before) and parses the head from it.
  void readHead(bool keptOnly) {
    const char* data = nullptr;
    size_t n = 0;
    if (!keptOnly) {
      error_code ec;
      n = sock_.read_some(net::buffer(loop_.scratch.get(), kHeadReadSize), ec);
      if (ec == net::error::would_block) return waitThen(&session::onHeadReadable);
      // A client that went away or sent nothing gets no answer.
      if (ec || n == 0) return close();
      data = loop_.scratch.get();
    }
    if (state_ == state::idle) beginRequest();
    std::string_view input;
    if (inbuf_.empty()) {
      input = std::string_view(data, n);
    } else {
      if (n > 0) inbuf_.append(data, n);
      input = inbuf_;
    }
    error_code ec;
    const size_t used = ex_->parser.put(net::buffer(input.data(), input.size()), ec);
    ex_->headBytes += used;
    keepUnparsed(input, used);
    const bool tooLong = !ex_->parser.is_header_done() && ex_->headBytes + inbuf_.size() > kHeaderLimit;
    if (ec == http::error::header_limit || tooLong) {
      // A request line that does not end within the limit is a target too long.
      return respondError(ex_->parser.sawTarget ? 431 : 414);
    }
    if (ec == http::error::need_more) {
      state_ = state::head;
      deadline_ = ex_->headerDeadline;
      return waitThen(&session::onHeadReadable);
    }
    if (ec) return respondError(400);
    onHead();
  }

  // What the parser left of `input` (the start of a field, the next request) is kept for later.
  void keepUnparsed(std::string_view input, size_t used) {
    if (!inbuf_.empty() && input.data() == inbuf_.data()) {
      inbuf_.erase(0, used);
    } else {
      inbuf_.assign(input.substr(used));
    }
  }

  void beginRequest() {
    state_ = state::head;
    if (!counted_) {
      counted_ = true;
      srv().active.fetch_add(1);
    }
    ex_ = std::make_unique<exchange>();
    const auto start = first_ ? accepted_ : SteadyClock::now();
    const auto& set = srv().settings;
    ex_->headerDeadline = start + std::min<SteadyClock::duration>(set.readHeaderTimeout, set.readTimeout);
    ex_->requestDeadline = start + set.readTimeout;
    deadline_ = ex_->headerDeadline;
  }

  // ---- the head is in: plan, body, handler ----

  void onHead() {
    ex_->writeDeadline = SteadyClock::now() + srv().settings.writeTimeout;
    if (ex_->parser.verdict != 0) return respondError(ex_->parser.verdict);
    ServerRequest& view = ex_->view;
    view.stop = srv().abandoned.get_token();
    view.bodyReader = [s = this](size_t limit) { return s->readBodyFromHandler(limit); };
    if (srv().planner) {
      try {
        ex_->plan = srv().planner(view);
      } catch (const std::exception&) {
        ex_->plan = RequestPlan{};
      }
    }
    if (ex_->plan.readBody && !ex_->parser.is_done()) return startBodyRead(*ex_->plan.readBody, nullptr);
    runHandler();
  }

  void runHandler() {
    state_ = state::handler;
    deadline_ = kNever;
    if (ex_->plan.run == RequestPlan::Run::Inline) {
      callHandler();
      if (ex_->out.stream && ex_->parser.method != http::verb::head) {
        // A stream waits between its pieces: it goes to a handler thread.
        ex_->onPool = true;
        ex_->view.watchDisconnect = [s = this] { return s->watchFromHandler(); };
        srv().pool.submit([s = self()]() mutable {
          s->runStream();
          session& me = *s;
          net::post(me.sock_.get_executor(), [s = std::move(s)] { s->afterHandler(); });
        });
        return;
      }
      return afterHandler();
    }
    ex_->onPool = true;
    ex_->view.watchDisconnect = [s = this] { return s->watchFromHandler(); };
    srv().pool.submit([s = self()]() mutable {
      s->callHandler();
      if (s->ex_->out.stream && s->ex_->parser.method != http::verb::head) s->runStream();
      // The session goes back to its loop, which drops the last reference there.
      session& me = *s;
      net::post(me.sock_.get_executor(), [s = std::move(s)] { s->afterHandler(); });
    });
  }

  void callHandler() {
    try {
      srv().handler(ex_->view, ex_->out);
    } catch (const std::exception&) {
      ex_->out = ServerResponse{};
      ex_->out.status = 500;
      ex_->out.SetHeader("Content-Type", "text/plain; charset=utf-8");
      ex_->out.body = "Internal Server Error\n";
    }
  }

  void afterHandler() {
    if (state_ == state::closed) return;
    stopWatch();
    ex_->relayAbandon.reset();
    if (ex_->streamed) return close();
    const requestParser& p = ex_->parser;
    // A body that was not read in full (the handler never asked, or the read was cut or failed)
    // is not waited for: the connection ends after the answer.
    if (!p.is_done() || !p.keep_alive() || srv().stopping.load()) closeAfter_ = true;
    // An answer later than the write time-out is not sent.
    if (SteadyClock::now() >= ex_->writeDeadline) return close();
    respond();
  }

  // ---- the body ----

  // Reads the body, keeping `keep` bytes; then either wakes the handler thread waiting in
  // ReadBody or, for a body read before the handler, runs the handler.
  void startBodyRead(size_t keep, handoff* waiter) {
    bodyRead& b = ex_->body;
    b.keep = keep;
    b.waiter = waiter;
    if (state_ == state::closed) return finishBody(bodyRead::outcome::failed);
    state_ = state::body;
    deadline_ = ex_->requestDeadline;
    ex_->parser.eager(true);
    // "Expect: 100-continue" is granted only now that the body is wanted, which is after the
    // token check.
    if (ex_->parser.expectContinue && ex_->parser.version >= 11 && inbuf_.empty() && !ex_->continueSent) {
      ex_->continueSent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      const size_t sent = sock_.write_some(net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec && ec != net::error::would_block) return finishBody(bodyRead::outcome::failed);
      if (sent < kContinue.size()) {
        net::async_write(sock_, net::buffer(kContinue.data() + sent, kContinue.size() - sent),
                         [s = self()](error_code wec, size_t) {
                           if (s->state_ != state::body) return s->finishBody(bodyRead::outcome::failed);
                           if (wec) return s->finishBody(bodyRead::outcome::failed);
                           s->pumpBody();
                         });
        return;
      }
    }
    pumpBody();
  }

  void onBodyReadable(error_code ec) {
    if (ec || state_ != state::body) return finishBody(bodyRead::outcome::failed);
    pumpBody();
  }

  // Feeds the parser what was kept and what can be read now, until the body ends, cannot be read
  // (bad framing, the client went away) or nothing more has arrived yet.
  void pumpBody() {
    requestParser& p = ex_->parser;
    bool kept = !inbuf_.empty();
    for (;;) {
      if (p.is_done()) return finishBody(bodyRead::outcome::complete);
      if (srv().abandoned.stop_requested()) return finishBody(bodyRead::outcome::failed);
      const char* data = nullptr;
      size_t n = 0;
      if (!kept) {
        error_code ec;
        n = sock_.read_some(net::buffer(loop_.scratch.get(), kReadChunk), ec);
        if (ec == net::error::would_block) return waitThen(&session::onBodyReadable);
        if (ec || n == 0) return finishBody(bodyRead::outcome::failed);
        data = loop_.scratch.get();
      }
      kept = false;
      std::string_view input;
      if (inbuf_.empty()) {
        input = std::string_view(data, n);
      } else {
        if (n > 0) inbuf_.append(data, n);
        input = inbuf_;
      }
      error_code ec;
      const size_t used = p.put(net::buffer(input.data(), input.size()), ec);
      keepUnparsed(input, used);
      if (ec == http::error::body_limit) return finishBody(bodyRead::outcome::cut);
      if (ec && ec != http::error::need_more) return finishBody(bodyRead::outcome::failed);
      // A chunk header that never ends is as bad as a head that never ends.
      if (inbuf_.size() > kHeaderLimit) return finishBody(bodyRead::outcome::failed);
    }
  }

  void finishBody(bodyRead::outcome result) {
    bodyRead& b = ex_->body;
    b.result = result;
    if (result != bodyRead::outcome::complete) closeAfter_ = true;
    if (state_ == state::body) {
      state_ = state::handler;
      deadline_ = kNever;
    }
    if (b.waiter != nullptr) {
      handoff* w = std::exchange(b.waiter, nullptr);
      return w->finish(true);
    }
    if (state_ != state::closed) runHandler();
  }

  // ReadBody, on the handler's thread.
  Result<std::string> readBodyFromHandler(size_t limit) {
    bodyRead& b = ex_->body;
    if (b.taken) return Fail("request body was already read");
    b.taken = true;
    if (b.result == bodyRead::outcome::none) {
      if (ex_->parser.is_done()) return std::string();
      if (!ex_->onPool) return Fail("read request body: the body was not read before the handler");
      handoff w;
      net::post(sock_.get_executor(), [s = self(), limit, &w] { s->startBodyRead(limit, &w); });
      (void)w.wait();
    }
    if (b.result == bodyRead::outcome::failed) {
      return Fail("read request body: the body ended before it was complete");
    }
    std::string out = std::move(b.kept);
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  // ---- a client that goes away while its request runs ----

  // StopOnDisconnect, on the handler's thread.
  std::stop_token watchFromHandler() {
    if (!ex_->requestStop) {
      ex_->requestStop.emplace();
      ex_->relayAbandon.emplace(srv().abandoned.get_token(), relayStop{&*ex_->requestStop});
      net::post(sock_.get_executor(), [s = self()] { s->startWatch(); });
    }
    return ex_->requestStop->get_token();
  }

  void startWatch() {
    if (state_ == state::closed) {
      ex_->requestStop->request_stop();
      return;
    }
    watching_ = true;
    armWatch();
  }

  void armWatch() {
    sock_.async_wait(tcp::socket::wait_read, [s = self(), gen = watchGen_](error_code ec) { s->onWatch(ec, gen); });
  }

  // A connection that reads as ended fires the stop. Bytes from the client (more of the body, or
  // a further request) end the watch, since nothing more can be told then.
  void onWatch(error_code ec, unsigned gen) {
    if (gen != watchGen_ || !watching_) return;
    if (ec) {
      watching_ = false;
      if (state_ == state::closed) ex_->requestStop->request_stop();
      return;
    }
    char byte = 0;
    error_code peekEc;
    const size_t n = sock_.receive(net::buffer(&byte, 1), tcp::socket::message_peek, peekEc);
    if (peekEc == net::error::would_block) return armWatch();
    watching_ = false;
    if (peekEc || n == 0) ex_->requestStop->request_stop();
  }

  void stopWatch() {
    if (!watching_) return;
    watching_ = false;
    ++watchGen_;
    error_code ec;
    sock_.cancel(ec);
  }

  // ---- streamed answers, on a handler thread ----

  void runStream() {
    ex_->streamed = true;
    const std::stop_token stop = ex_->view.StopOnDisconnect();
    ServerResponse headOnly;
    headOnly.status = ex_->out.status;
    headOnly.headers = ex_->out.headers;
    std::string head;
    buildHead(head, headOnly, std::nullopt, ex_->parser.version, true);
    if (!writeFromHandler(head, stop)) return;
    const ServerResponse::StreamWrite write = [this, &stop](std::string_view piece) {
      return writeFromHandler(piece, stop);
    };
    ex_->out.stream(write, stop);
  }

  bool writeFromHandler(std::string_view data, const std::stop_token& stop) {
    if (stop.stop_requested() || srv().abandoned.stop_requested()) return false;
    if (data.empty()) return true;
    handoff w;
    net::post(sock_.get_executor(), [s = self(), data, &w] { s->startStreamWrite(data, &w); });
    return w.wait();
  }

  void startStreamWrite(std::string_view data, handoff* w) {
    if (state_ == state::closed) return w->finish(false);
    state_ = state::streaming;
    deadline_ = SteadyClock::now() + srv().settings.writeTimeout;
    net::async_write(sock_, net::buffer(data.data(), data.size()), [s = self(), w](error_code ec, size_t) {
      if (s->state_ == state::streaming) s->deadline_ = kNever;
      w->finish(!ec);
    });
  }

  // ---- the answer ----

  void respondError(int status) {
    closeAfter_ = true;
    ex_->out = ServerResponse{};
    ex_->out.status = status;
    ex_->parser.method = http::verb::unknown;
    ex_->parser.version = 11;
    respond();
  }

  void respond() {
    const ServerResponse& out = ex_->out;
    for (const auto& [key, value] : out.headers) {
      if (EqualFoldASCII(key, "Connection") && EqualFoldASCII(TrimSpace(value), "close")) closeAfter_ = true;
    }
    const bool headOnly = ex_->parser.method == http::verb::head;
    const int64_t length = out.file ? out.file->length : static_cast<int64_t>(out.body.size());
    buildHead(ex_->head, out, length, ex_->parser.version, closeAfter_);
    state_ = state::writing;
    deadline_ = ex_->writeDeadline;

    if (out.file && !headOnly && length > 0) {
      ex_->file = out.file->file;
      asyncSendFile(sock_, ex_->head, *ex_->file, length, srv().fileMode,
                    [s = self()](error_code ec) { s->onWritten(ec); });
      return;
    }
    const std::string_view body = headOnly ? std::string_view() : std::string_view(out.body);
    std::array<net::const_buffer, 2> pieces{net::buffer(ex_->head), net::buffer(body.data(), body.size())};
    // Head and body in one write; on a connection with room (nearly always) it is taken at once.
    error_code ec;
    const size_t total = ex_->head.size() + body.size();
    const size_t sent = sock_.write_some(pieces, ec);
    if (ec && ec != net::error::would_block) return close();
    if (sent == total) return onWritten({});
    if (sent < ex_->head.size()) {
      pieces[0] = net::buffer(ex_->head) + sent;
    } else {
      pieces[0] = net::const_buffer();
      pieces[1] = net::buffer(body.data(), body.size()) + (sent - ex_->head.size());
    }
    net::async_write(sock_, pieces, [s = self()](error_code wec, size_t) { s->onWritten(wec); });
  }

  void onWritten(error_code ec) {
    if (state_ == state::closed) return;
    if (ec) return close();
    endRequest();
    if (closeAfter_) return linger();
    first_ = false;
    awaitRequest();
  }

  void endRequest() {
    if (counted_) {
      counted_ = false;
      srv().requestEnded();
    }
  }

  // ---- the end of a connection ----

  void linger() {
    endRequest();
    state_ = state::lingering;
    ex_.reset();
    std::string().swap(inbuf_);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || srv().stopping.load()) return close();
    deadline_ = SteadyClock::now() + kLingerTime;
    lingerRead({});
  }

  void lingerRead(error_code ec) {
    if (state_ != state::lingering) return;
    if (ec) return close();
    for (;;) {
      error_code rec;
      const size_t n = sock_.read_some(net::buffer(loop_.scratch.get(), kReadChunk), rec);
      if (rec == net::error::would_block) return waitThen(&session::lingerRead);
      lingered_ += n;
      if (rec || n == 0 || lingered_ > kLingerLimit) return close();
    }
  }

  void cancelWaits() {
    error_code ec;
    sock_.cancel(ec);
  }

  void close() {
    if (state_ == state::closed) return;
    state_ = state::closed;
    deadline_ = kNever;
    endRequest();
    srv().connections.fetch_sub(1);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    // Closing alone ends every pending operation on Windows; Wine ends a pending send only when
    // it is cancelled first.
    sock_.cancel(ec);
    sock_.close(ec);
  }

  loop& loop_;
  tcp::socket sock_;
  std::string inbuf_;  // bytes read but not parsed yet (a partial head, a pipelined request)
  std::unique_ptr<exchange> ex_;
  SteadyClock::time_point accepted_;
  size_t lingered_ = 0;
  unsigned watchGen_ = 0;
  state state_ = state::idle;
  bool first_ = true;
  bool counted_ = false;
  bool closeAfter_ = false;
  bool watching_ = false;
};

void HttpServer::Impl::loop::link(session* s) {
  s->next_ = first;
  if (first != nullptr) first->prev_ = s;
  first = s;
  if (++count == 1 && !sweeping) armSweep();
}

void HttpServer::Impl::loop::unlink(session* s) {
  if (s->prev_ != nullptr) s->prev_->next_ = s->next_;
  if (s->next_ != nullptr) s->next_->prev_ = s->prev_;
  if (first == s) first = s->next_;
  s->prev_ = s->next_ = nullptr;
  --count;
}

// Whatever `fn` does to a session (closing it included) leaves it alive for now: every session is
// held by an operation or a handler thread, and their ends run later on this loop.
template <class Fn>
void HttpServer::Impl::loop::each(Fn fn) {
  for (session* s = first; s != nullptr;) {
    session* next = s->next_;
    fn(*s);
    s = next;
  }
}

void HttpServer::Impl::loop::armSweep() {
  sweeping = true;
  sweep.expires_after(kSweepPeriod);
  sweep.async_wait([this](error_code ec) {
    sweeping = false;
    if (!ec) onSweep();
  });
}

void HttpServer::Impl::loop::onSweep() {
  const auto now = SteadyClock::now();
  each([&](session& s) {
    if (s.deadline_ <= now) s.onDeadline();
  });
  if (count > 0 && !srv.loopsReleased) armSweep();
}

void HttpServer::Impl::loop::admit(tcp::socket sock, bool overLimit) {
  if (overLimit && !evictOldest()) {
    // Every connection is inside a request: the new one is turned away.
    srv.connections.fetch_sub(1);
    error_code ec;
    sock.close(ec);
    return;
  }
  std::make_shared<session>(*this, std::move(sock))->start();
}

bool HttpServer::Impl::loop::evictOldest() {
  session* oldest = nullptr;
  each([&](session& s) {
    if (s.waitsForRequest() && (oldest == nullptr || s.waitingSince_ < oldest->waitingSince_)) oldest = &s;
  });
  if (oldest == nullptr) return false;
  oldest->forceClose();
  return true;
}

void HttpServer::Impl::doAccept() {
  loop& target = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket sock) {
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
    const bool overLimit = connections.fetch_add(1) + 1 > std::max<size_t>(1, settings.maxConnections);
    if (&target == loops[0].get()) {
      target.admit(std::move(sock), overLimit);
    } else {
      net::post(target.ioc, [&target, sock = std::move(sock), overLimit]() mutable {
        target.admit(std::move(sock), overLimit);
      });
    }
    doAccept();
  });
}

// Runs on loop 0 (or before the loops run).
void HttpServer::Impl::closeAcceptor() {
  error_code ec;
  if (acceptor && acceptor->is_open()) acceptor->close(ec);
  if (acceptBackoff) acceptBackoff->cancel();
  {
    std::lock_guard lock(mu);
    acceptorClosed = true;
    cv.notify_all();
  }
  maybeRelease();
}

void HttpServer::Impl::maybeRelease() {
  {
    std::lock_guard lock(mu);
    if (loopsReleased.load() || !stopping.load() || !acceptorClosed || live.load() != 0) return;
    loopsReleased.store(true);
  }
  for (auto& l : loops) {
    net::post(l->ioc, [lp = l.get(), this, first = l.get() == loops[0].get()] {
      lp->sweep.cancel();
      if (first && abandonTimer) abandonTimer->cancel();
      lp->guard.reset();
    });
  }
}

template <class Fn>
void HttpServer::Impl::forEachSession(Fn what) {
  for (auto& l : loops) {
    net::post(l->ioc, [lp = l.get(), what] { lp->each(what); });
  }
}

HttpServer::HttpServer(HttpServerSettings settings, ServerHandler handler, RequestPlanner planner)
    : impl_(std::make_unique<Impl>(settings.handlerThreads)) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
  impl_->planner = std::move(planner);
  switch (impl_->settings.fileSend) {
    case HttpServerSettings::FileSend::Auto:
      impl_->fileMode = defaultFileSendMode();
      break;
    case HttpServerSettings::FileSend::ZeroCopy:
      impl_->fileMode = fileSendMode::zeroCopy;
      break;
    case HttpServerSettings::FileSend::Copy:
      impl_->fileMode = fileSendMode::copy;
      break;
  }
}

HttpServer::~HttpServer() {
  // Whatever a Serve that never ran left queued goes before the loops.
  impl_->acceptor.reset();
}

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
  if (impl.loops.empty()) {
    size_t n = impl.settings.eventLoops;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) impl.loops.push_back(std::make_unique<Impl::loop>(impl));
  }
  impl.acceptor.emplace(impl.loops[0]->ioc);
  if (impl.acceptor->open(endpoint.protocol(), ec); ec) return fail(socketErrorText(ec));
  applyListenSocketOptions(impl.acceptor->native_handle());
  if (impl.acceptor->bind(endpoint, ec); ec) {
    // Taken by another socket: Windows answers a port held with exclusive use with "access
    // denied". The caller may wait for the port instead of giving up.
    const bool taken = ec == net::error::address_in_use || ec == net::error::access_denied;
    auto failed = fail(socketErrorText(ec));
    if (taken) return Fail(Error(failed.error().message(), ErrorKind::AddressInUse));
    return failed;
  }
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
  net::post(impl.loops[0]->ioc, [&impl] { impl.doAccept(); });
  std::vector<std::thread> others;
  for (size_t i = 1; i < impl.loops.size(); ++i) {
    others.emplace_back([l = impl.loops[i].get()] { l->ioc.run(); });
  }
  // Returns once the listener is closed and every connection has ended.
  impl.loops[0]->ioc.run();
  for (auto& t : others) t.join();
  impl.pool.stop();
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
    net::post(impl.loops[0]->ioc, [&impl] { impl.closeAcceptor(); });
    impl.forEachSession([](Impl::session& s) { s.onShutdown(); });
    lock.lock();
  }
  // New connections are refused once this returns.
  impl.cv.wait_until(lock, deadline, [&] { return impl.acceptorClosed || impl.phase == Impl::Phase::Finished; });
  impl.cv.wait_until(lock, deadline, [&] { return impl.active.load() == 0 || impl.phase == Impl::Phase::Finished; });
  if (impl.active.load() == 0 || impl.phase == Impl::Phase::Finished) return Ok();
  lock.unlock();
  // Past the limit: running requests are given up, their answers get a moment to leave, and then
  // every connection is closed whatever its client does, so Serve returns.
  impl.abandoned.request_stop();
  impl.forEachSession([](Impl::session& s) { s.onAbandon(); });
  net::post(impl.loops[0]->ioc, [&impl] {
    if (impl.abandonTimer || impl.loopsReleased.load()) return;
    impl.abandonTimer.emplace(impl.loops[0]->ioc);
    impl.abandonTimer->expires_after(kAbandonGrace);
    impl.abandonTimer->async_wait([&impl](error_code ec) {
      if (!ec) impl.forEachSession([](Impl::session& s) { s.forceClose(); });
    });
  });
  return Fail(Error(fmt::format("requests still running after {} ms", limit.count()), ErrorKind::Timeout));
}

}  // namespace connector
