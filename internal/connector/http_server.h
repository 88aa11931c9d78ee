#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/fileutil.h"

namespace connector {

// What a handler sees of an HTTP request. It knows nothing of the library that serves it, so
// handlers can be driven directly in tests.
struct ServerRequest {
  std::string method;
  std::string path;  // URL-decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::vector<std::pair<std::string, std::string>> query;    // URL-decoded, in order
  // Reads the body, keeping at most `limit` bytes (the rest is consumed and dropped). May be read
  // once; empty when the request has no body. Fails when the body could not be read in full.
  std::function<Result<std::string>(size_t limit)> bodyReader;
  // Fires when a shutdown gives up waiting for the running requests.
  std::stop_token stop;
  // Set by the server: starts watching the connection and returns a token that fires like `stop`
  // and also when the client goes away while the request runs.
  std::function<std::stop_token()> watchDisconnect;

  // The first value of a header (names compare without regard to ASCII case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of a query parameter, or nullopt.
  std::optional<std::string> Query(std::string_view name) const;
  Result<std::string> ReadBody(size_t limit) const;
  // `stop`, and from this call on also a client that disconnects (when the server can watch the
  // connection: for handlers on the handler threads). Watching is a wait on the connection in the
  // event loop; it costs no thread.
  std::stop_token StopOnDisconnect() const { return watchDisconnect ? watchDisconnect() : stop; }

  // A request with a body held in memory (tests and tools).
  static ServerRequest WithBody(std::string method, std::string path, std::string body);
};

// What a handler writes. Either `body` or `file` is sent.
struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body streamed from an open file: exactly `length` bytes from its current position.
  struct FileBody {
    std::shared_ptr<File> file;
    int64_t length = 0;
  };
  std::optional<FileBody> file;
  // A body written piece by piece while it is produced (server-sent events), in place of `body`
  // and `file`: once the handler has returned, the head goes out without a length, then this
  // runs on a handler thread and writes the pieces; the connection closes when it returns.
  // `write` blocks until the piece has been taken, at most the write time-out, and returns false
  // once nothing more can be sent (client gone, time-out, shutdown gave up); `stop` fires when
  // the client goes away or the shutdown gives up.
  using StreamWrite = std::function<bool(std::string_view piece)>;
  std::function<void(const StreamWrite& write, std::stop_token stop)> stream;

  // Replaces every value of the header (names compare without regard to ASCII case).
  void SetHeader(std::string_view name, std::string value);
  std::optional<std::string> Header(std::string_view name) const;
};

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Where and how a request's handler runs, decided on the event loop from the request's head alone,
// before any byte of its body has been read.
struct RequestPlan {
  enum class Run {
    // At once, on the event loop. Only for handlers that never wait: no disk, no tool, no network,
    // no lock that is held for long. Their ReadBody sees only what `readBody` read beforehand.
    Inline,
    // On one of the server's few handler threads (HttpServerSettings::handlerThreads). When they
    // are all busy the request waits its turn.
    Pool,
  };
  Run run = Run::Pool;
  // When set, the body is read before the handler runs, by the event loop and without holding a
  // thread, keeping at most this many bytes for ReadBody (what lies beyond is consumed and dropped,
  // up to a limit). Otherwise a Pool handler's ReadBody reads it when asked.
  std::optional<size_t> readBody;
};
// Decides the plan for a request head (method, path, query and headers are set; the body is not
// readable yet). Runs on the event loop, so it must be quick.
using RequestPlanner = std::function<RequestPlan(const ServerRequest& head)>;

struct HttpServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  // A request's header must have arrived within this time of the request's start (for a new
  // connection, of the connection's start).
  std::chrono::seconds readHeaderTimeout{10};
  // The whole request must have arrived within this time of its start; also how long a kept-alive
  // connection may idle before its next request.
  std::chrono::seconds readTimeout{30};
  // The answer must be written within this time of the end of the request's header; an answer
  // that comes later is not sent and the connection closes.
  std::chrono::seconds writeTimeout{30};
  // Connections open at once. A new connection beyond it takes the place of the one that has waited
  // longest for its request (idle, or still sending its head); when every connection is inside a
  // request, the new one is closed.
  size_t maxConnections = 4096;
  // Threads that run Pool handlers and streamed answers: started when needed, ended when idle.
  size_t handlerThreads = 4;
  // Event loops, each on a thread of its own with its own share of the connections; 0 means one
  // per processor.
  size_t eventLoops = 1;
  // How file answers leave. Auto takes the system's zero-copy send where the system does not limit
  // it (sendfile; TransmitFile on server editions of Windows, which client editions allow only two
  // at a time for the whole machine) and otherwise reads the file piece by piece into memory and
  // writes it, which Copy forces.
  enum class FileSend { Auto, ZeroCopy, Copy };
  FileSend fileSend = FileSend::Auto;
};

// A loopback HTTP/1.1 server that hands every request to one handler. Connections are served by
// event loops that never wait: heads and bodies are read and answers written as the sockets allow,
// with a deadline on each phase. The planner decides per request whether the handler runs on the
// loop or on one of a few handler threads; without a planner every handler runs on those threads.
// No thread is tied to a connection, so what idle, slow or hostile clients cost is memory, bounded
// by the connection limit. The library behind it stays inside http_server.cpp.
class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, ServerHandler handler, RequestPlanner planner = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket. Fails with "bind <host>:<port>: <reason>".
  Status Listen();
  // The bound port (useful after binding port 0).
  int Port() const;
  // Serves until Shutdown. Returns an error of kind ServerClosed after a shutdown, any other
  // error when the listener itself failed.
  Status Serve();
  // Stops accepting connections and waits until no request is in progress any more (from its
  // first byte until its answer is written), at most `limit`. Idle kept-alive connections are
  // closed, not waited for. Safe to call more than once and from any thread. Fails with an error
  // of kind Timeout when requests are still running at the limit; those requests are then
  // abandoned (their body reads stop, their stop tokens fire), their answers get a moment to
  // leave, every connection is then closed whatever its client does, and Serve returns once the
  // handlers still running have returned.
  Status Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The distinct result of a server that was shut down on purpose.
Error ServerClosedError();

}  // namespace connector
