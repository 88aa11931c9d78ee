#include "internal/connector/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "internal/connector/http_server_platform.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

// Connections beyond this many wait until a running one ends.
constexpr size_t kMaxConnectionThreads = 256;
// What a handler did not ask for of a body is still consumed, up to this much, so that the
// connection can carry the next request; beyond it the client is told to close the connection.
constexpr size_t kDrainLimit = 1024 * 1024;

// The library keeps a socket that was bound but never served open; this lets us close it.
class libServer : public httplib::Server {
 public:
  void closeUnservedListener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  }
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
  libServer lib;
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
    view.path = req.path;
    for (const auto& [key, value] : req.headers) view.headers.emplace_back(key, value);
    for (const auto& [key, value] : req.params) view.query.emplace_back(key, value);
    view.stop = abandoned.get_token();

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

  // The library has no deadline for a whole request header; its nearest setting is how long a
  // connection may wait for a request to begin, new or kept alive. That is our read-header
  // time-out, and it is also how long an idle kept-alive connection lives. Reads and writes
  // time out after a pause of the given length.
  lib.set_keep_alive_timeout(static_cast<time_t>(impl.settings.readHeaderTimeout.count()));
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
  lib.Get(".*", plain);  // also HEAD
  lib.Options(".*", plain);
  lib.Post(".*", withBody);
  lib.Post(".*", plain);
  lib.Put(".*", withBody);
  lib.Put(".*", plain);
  lib.Patch(".*", withBody);
  lib.Patch(".*", plain);
  lib.Delete(".*", withBody);
  lib.Delete(".*", plain);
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
