// The HTTP layer over real loopback sockets: framing, the order of token check and body, what
// reaches the handler, deadlines, file answers, many connections and the shutdown.
#include "internal/connector/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::RawHttpExchange;

// A client socket read and written byte by byte, for what the shared helpers hide (interim
// answers, the exact bytes of one read, the end of the connection).
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One read: what arrived within the time-out ("" and closed=true at the end of the stream).
  std::string ReadOnce(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    if (closed) *closed = false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return {};
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  // Everything until the peer closes (or the time-out passes): the bytes and whether it closed.
  std::pair<std::string, bool> ReadToEnd(std::chrono::milliseconds timeout) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      bool closed = false;
      all += ReadOnce(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()), &closed);
      if (closed) return {all, true};
    }
    return {all, false};
  }

 private:
  int fd_ = -1;
};

int statusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

// What the handler saw of each request.
struct Seen {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> query, headers;
  bool bodyOk = true;
};

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server on a free port with a handler that refuses callers without "Authorization: yes"
// before touching the body, echoes the rest and serves files for "/file". Further paths:
// "/refuse/<status>" answers that status without reading the body; "/hold" waits until the test
// releases it; "/wait" waits until its client goes away.
class Layer : public ::testing::Test {
 protected:
  void start(HttpServerSettings settings = {}) {
    server_ = std::make_unique<HttpServer>(
        settings, [this](const ServerRequest& req, ServerResponse& res) { handle(req, res); }, planner_);
    ASSERT_TRUE(server_->Listen());
    port_ = server_->Port();
    thread_ = std::jthread([this] { serveResult_ = server_->Serve(); });
  }

  void handle(const ServerRequest& req, ServerResponse& res) {
    if (req.Header("Authorization") != "yes") {
      res.status = 401;
      res.SetHeader("Content-Type", "application/json");
      res.body = R"({"error":"Unauthorized"})";
      return;
    }
    Seen seen{req.method, req.path, "", req.query, req.headers};
    if (req.path == "/file" && fileFactory_) {
      res.file = fileFactory_();
      res.SetHeader("Content-Type", "image/jpeg");
    } else if (req.path.starts_with("/refuse/")) {
      res.status = std::stoi(req.path.substr(8));
      res.body = "refused";
    } else if (req.path == "/hold") {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --holding_;
      res.body = "held";
    } else if (req.path == "/wait") {
      const std::stop_token gone = req.StopOnDisconnect();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      const bool stopped = !cv.wait_for(lock, gone, 10s, [] { return false; }) && gone.stop_requested();
      std::lock_guard done(mu_);
      waitEnded_ = stopped ? "stopped" : "timed out";
      return;
    } else {
      auto body = req.ReadBody(bodyLimit_);
      seen.bodyOk = body.has_value();
      if (body) seen.body = *body;
      res.status = body ? 200 : 400;
      res.SetHeader("X-Echo", "1");
      res.body = req.method + " " + req.path + " " + seen.body;
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  std::string waitEnded() {
    std::lock_guard lock(mu_);
    return waitEnded_;
  }
  void TearDown() override {
    release();
    stop();
  }
  void stop() {
    if (server_) (void)server_->Shutdown(5s);
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool sawPath(std::string_view path) {
    for (const auto& s : seen()) {
      if (s.path == path) return true;
    }
    return false;
  }

  std::unique_ptr<HttpServer> server_;
  std::function<std::optional<ServerResponse::FileBody>()> fileFactory_;
  RequestPlanner planner_;
  size_t bodyLimit_ = 1 << 20;
  int port_ = 0;
  std::jthread thread_;
  Status serveResult_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int holding_ = 0;
  bool released_ = false;
  std::string waitEnded_;
};

const std::string kAuth = "Authorization: yes\r\n";

TEST_F(Layer, StrictFramingRefusesAndCloses) {
  start();
  const struct {
    const char* name;
    std::string head;  // after the request line
    std::string body;
    int status;
  } cases[] = {
      // Two framings at once, or one framing told two ways.
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n", 400},
      {"unknown coding and length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", 400},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400},
      {"two equal lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
      // Lenient numbers.
      {"signed length", "Content-Length: +5\r\n", "hello", 400},
      {"hex length", "Content-Length: 0x5\r\n", "hello", 400},
      {"list length", "Content-Length: 5,5\r\n", "hello", 400},
      {"negative length", "Content-Length: -1\r\n", "", 400},
      {"20-digit length", "Content-Length: 99999999999999999999\r\n", "", 400},
      {"junk length", "Content-Length: 5x\r\n", "hello", 400},
      // Codings other than chunked alone.
      {"gzip", "Transfer-Encoding: gzip\r\n", "", 501},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", "", 501},
      // Bytes that may not stand in a field value.
      {"bare CR in a value", "X-A: a\rb\r\n", "", 400},
      {"NUL in a value", std::string("X-A: a\0b\r\n", 10), "", 400},
      // Limits.
      {"too many fields", [] { std::string h; for (int i = 0; i < 101; ++i) h += "X-F" + std::to_string(i) + ": v\r\n"; return h; }(), "", 431},
      {"header too large", "X-Big: " + std::string(40 * 1024, 'a') + "\r\n", "", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    // A second request follows on the same connection: it must never be read.
    ASSERT_TRUE(client.Send("POST /framed HTTP/1.1\r\nHost: x\r\n" + kAuth + c.head + "\r\n" + c.body +
                            "GET /smuggled HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    const auto [raw, closed] = client.ReadToEnd(5s);
    EXPECT_EQ(statusOf(raw), c.status) << raw.substr(0, 200);
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("HTTP/1.1", 5), std::string::npos) << "one answer only";
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(sawPath("/framed"));
  EXPECT_FALSE(sawPath("/smuggled"));

  // Target too long, within the header limit and beyond it.
  for (const size_t length : {9 * 1024, 40 * 1024}) {
    SCOPED_TRACE(length);
    Client client(port_);
    ASSERT_TRUE(client.Send("GET /" + std::string(length, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto [raw, closed] = client.ReadToEnd(5s);
    EXPECT_EQ(statusOf(raw), 414);
    EXPECT_TRUE(closed);
  }
}

TEST_F(Layer, BadChunkEndsTheBodyAndTheConnection) {
  start();
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"junk where the CRLF after data belongs", "5\r\nhelloXX0\r\n\r\n"},
      {"size that is not hex", "zz\r\nhello\r\n0\r\n\r\n"},
      {"size with a sign", "+5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send("POST /chunked HTTP/1.1\r\nHost: x\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n" + c.body +
                            "GET /smuggled HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    const auto [raw, closed] = client.ReadToEnd(5s);
    EXPECT_EQ(statusOf(raw), 400) << raw.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  for (const auto& s : seen()) EXPECT_FALSE(s.bodyOk);
  EXPECT_FALSE(sawPath("/smuggled"));

  // A well-formed chunked body with an extension and a trailer reaches the handler whole.
  const auto res = RawHttpExchange(port_, "POST /ok HTTP/1.1\r\nHost: x\r\n" + kAuth +
                                              "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "POST /ok abcde");
}

TEST_F(Layer, ABodyAfterAGetIsFramedNotParsedAsARequest) {
  start();
  Client client(port_);
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: " +
                          std::to_string(hidden.size()) + "\r\n\r\n" + hidden));
  std::string raw = client.ReadOnce(5s);
  EXPECT_EQ(statusOf(raw), 200);
  ASSERT_TRUE(client.Send("GET /b HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
  raw = client.ReadOnce(5s);
  EXPECT_EQ(statusOf(raw), 200);
  EXPECT_NE(raw.find("GET /b "), std::string::npos);
  EXPECT_FALSE(sawPath("/smuggled"));
}

TEST_F(Layer, TheTokenIsDecidedBeforeAnyBodyByteOrContinue) {
  start();
  // Refused: the 401 comes without a "100 Continue", without waiting for the body, and the
  // connection ends.
  {
    Client client(port_);
    ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n"));
    const auto [raw, closed] = client.ReadToEnd(5s);
    EXPECT_EQ(statusOf(raw), 401) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  // The same without Expect, some of the body already sent: still closed after the 401.
  {
    Client client(port_);
    ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(1000, 'x')));
    const auto [raw, closed] = client.ReadToEnd(5s);
    EXPECT_EQ(statusOf(raw), 401);
    EXPECT_TRUE(closed);
  }
  // Accepted: "100 Continue" arrives before we send a body byte, then the answer.
  {
    Client client(port_);
    ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nHost: x\r\n" + kAuth + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    const std::string interim = client.ReadOnce(5s);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("hello"));
    const std::string raw = client.ReadOnce(5s);
    EXPECT_EQ(statusOf(raw), 200);
    EXPECT_NE(raw.find("POST /upload hello"), std::string::npos);
  }
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Layer, HandlersSeeTheRequestAsSentAndAnswersCarryOnlyTheirHeaders) {
  start();
  // Method tokens as sent, case and all.
  for (const std::string method : {"GET", "post", "PROPFIND", "M-SEARCH", "Get", "TRACE", "CONNECT", "X!#$%&'*+.^_`|~1"}) {
    SCOPED_TRACE(method);
    const auto res = RawHttpExchange(port_, method + " /m HTTP/1.1\r\nHost: x\r\n" + kAuth + "Connection: close\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, method + " /m ");
  }
  EXPECT_EQ(RawHttpExchange(port_, "G(T /m HTTP/1.1\r\nHost: x\r\n\r\n").status, 400);

  // The query split at the first "=", each part decoded once; the path decoded once.
  auto res = RawHttpExchange(port_, "GET /p%2541th%20x?filePath=C:%5Ca=b%3D&plus=a+b&empty&=v&k=%2541 HTTP/1.1\r\nHost: x\r\n" +
                                        kAuth + "Connection: close\r\n\r\n");
  ASSERT_EQ(res.status, 200);
  auto s = seen().back();
  EXPECT_EQ(s.path, "/p%41th x");
  const std::vector<std::pair<std::string, std::string>> query = {
      {"filePath", "C:\\a=b="}, {"plus", "a b"}, {"empty", ""}, {"", "v"}, {"k", "%41"}};
  EXPECT_EQ(s.query, query);

  // Range and Accept-Encoding change nothing; the answer carries the handler's headers and what
  // HTTP needs, nothing else.
  res = RawHttpExchange(port_, "GET /h HTTP/1.1\r\nHost: x\r\n" + kAuth +
                                   "Range: bytes=0-1\r\nAccept-Encoding: gzip, br\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "GET /h ");
  std::map<std::string, std::string> expected = {{"x-echo", "1"}, {"content-length", "7"}, {"connection", "close"}};
  expected["date"] = res.headers["date"];
  EXPECT_EQ(res.headers, expected);
  EXPECT_EQ(res.headers["date"].size(), 29u) << res.headers["date"];
}

// The accepted socket of a connection, found among this process's descriptors by its ends.
int serverSideOf(int serverPort, int clientPort) {
  for (int fd = 3; fd < 65536; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) continue;
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == clientPort) return fd;
  }
  return -1;
}

TEST_F(Layer, AnswersLeaveInOneWriteOnANoDelaySocket) {
  start();
  Client client(port_);
  ASSERT_TRUE(client.Send("GET /first HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
  ASSERT_EQ(statusOf(client.ReadOnce(5s)), 200);
  const int fd = serverSideOf(port_, client.localPort());
  ASSERT_GE(fd, 0);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);
  // Kept-alive requests: each answer, head and body, comes in the first read.
  for (int i = 0; i < 50; ++i) {
    const std::string body(100 + i, 'b');
    ASSERT_TRUE(client.Send("POST /r HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    const std::string raw = client.ReadOnce(5s);
    ASSERT_EQ(statusOf(raw), 200);
    EXPECT_TRUE(raw.ends_with("POST /r " + body)) << "request " << i;
  }
}

TEST_F(Layer, FileAnswersSendExactlyTheAnnouncedBytesFromThePosition) {
  testsupport::TempDir dir;
  const std::string path = (std::filesystem::path(dir.path()) / "photo.jpg").string();
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(path, std::ios::binary) << content;
  size_t skip = 0;
  int64_t announce = 0;
  fileFactory_ = [&]() -> std::optional<ServerResponse::FileBody> {
    auto f = File::Open(path, File::kRead);
    if (!f) return std::nullopt;
    auto file = std::make_shared<File>(std::move(*f));
    std::string sink(skip, '\0');
    if (skip > 0) (void)file->Read(sink.data(), skip);
    return ServerResponse::FileBody{file, announce};
  };
  // Both ways a file can leave: handed to the system, and read and written piece by piece.
  for (const auto mode : {HttpServerSettings::FileSend::ZeroCopy, HttpServerSettings::FileSend::Copy}) {
    SCOPED_TRACE(mode == HttpServerSettings::FileSend::Copy ? "copy" : "zero copy");
    HttpServerSettings settings;
    settings.fileSend = mode;
    start(settings);

    // Whole, then from a position, over one kept-alive connection.
    RawConnection c(port_);
    const struct {
      size_t skip;
      int64_t length;
    } cases[] = {{0, static_cast<int64_t>(content.size())}, {1000, 5000}, {0, 0}};
    for (const auto& k : cases) {
      SCOPED_TRACE(k.skip);
      skip = k.skip;
      announce = k.length;
      ASSERT_TRUE(c.Send("GET /file HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
      const auto res = c.ReadResponse(10s);
      ASSERT_EQ(res.status, 200);
      EXPECT_EQ(res.headers.at("content-type"), "image/jpeg");
      EXPECT_EQ(res.body, content.substr(k.skip, static_cast<size_t>(k.length)));
    }
    // HEAD: the length, no bytes; the connection carries on.
    skip = 0;
    announce = 123;
    Client head(port_);
    ASSERT_TRUE(head.Send("HEAD /file HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    const std::string headRaw = head.ReadOnce(5s);
    EXPECT_NE(headRaw.find("Content-Length: 123\r\n"), std::string::npos) << headRaw;
    EXPECT_TRUE(headRaw.ends_with("\r\n\r\n")) << headRaw;
    ASSERT_TRUE(head.Send("GET /after HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    EXPECT_TRUE(head.ReadOnce(5s).ends_with("GET /after "));

    // A file shorter than announced: the answer is cut and the connection ends, never padded.
    announce = static_cast<int64_t>(content.size()) + 100;
    Client cut(port_);
    ASSERT_TRUE(cut.Send("GET /file HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    const auto [raw, closed] = cut.ReadToEnd(10s);
    EXPECT_TRUE(closed);
    EXPECT_LT(raw.size(), content.size() + 200);
    stop();
  }
}

// A client that hangs up in the middle of a file answer (wrk at the end of a run, a browser
// leaving the page) must cost that connection only: a send into a reset connection raises
// SIGPIPE, which by default ends the whole process.
TEST_F(Layer, AClientThatHangsUpDuringAFileAnswerCostsOnlyItsConnection) {
  testsupport::TempDir dir;
  const std::string path = (std::filesystem::path(dir.path()) / "big.jpg").string();
  const std::string content(16 * 1024 * 1024, 'x');
  std::ofstream(path, std::ios::binary) << content;
  fileFactory_ = [&]() -> std::optional<ServerResponse::FileBody> {
    auto f = File::Open(path, File::kRead);
    if (!f) return std::nullopt;
    return ServerResponse::FileBody{std::make_shared<File>(std::move(*f)), static_cast<int64_t>(content.size())};
  };
  start();
  for (int i = 0; i < 20; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /file HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    ASSERT_FALSE(c.ReadOnce(5s).empty());
    // Reset rather than close, with most of the answer still to come.
    const linger hard{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  Client after(port_);
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
  EXPECT_TRUE(after.ReadOnce(5s).ends_with("GET /after ")) << "the server still answers";
}

TEST_F(Layer, ThousandsOfIdleAndSlowConnectionsDoNotStarveARequest) {
  start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1500; ++i) {
    auto c = std::make_unique<Client>(port_);
    if (!c->ok()) break;
    // A third send half a header and stop.
    if (i % 3 == 0) (void)c->Send("GET /slow HTTP/1.1\r\nHost: x\r\n");
    idle.push_back(std::move(c));
  }
  ASSERT_GE(idle.size(), 1000u) << "the test process may open too few descriptors";
  for (int i = 0; i < 20; ++i) {
    const auto res = RawHttpExchange(port_, "GET /busy HTTP/1.1\r\nHost: x\r\n" + kAuth + "Connection: close\r\n\r\n", 5s);
    ASSERT_EQ(res.status, 200) << "request " << i;
  }
  // A handler that blocks does not hold up the others either.
  EXPECT_FALSE(sawPath("/slow"));
}

// An answer given without the body (a refusal, say) never asks for the body, never waits for it
// and ends the connection, so a client that announced a large body costs nothing.
TEST_F(Layer, AnAnswerWithoutTheBodyGrantsNoContinueAndClosesAtOnce) {
  start();
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"401, expecting 100", "POST /refuse/403 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n", 401},
      {"403, expecting 100", "POST /refuse/403 HTTP/1.1\r\nHost: x\r\n" + kAuth + "Expect: 100-continue\r\nContent-Length: 50000000\r\n\r\n", 403},
      {"404, part of the body sent", "POST /refuse/404 HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 50000000\r\n\r\n" + std::string(3000, 'b'), 404},
      {"405, chunked", "PUT /refuse/405 HTTP/1.1\r\nHost: x\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789", 405},
      {"413, expecting 100", "POST /refuse/413 HTTP/1.1\r\nHost: x\r\n" + kAuth + "Expect: 100-continue\r\nContent-Length: 20000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    const auto [raw, closed] = client.ReadToEnd(5s);
    EXPECT_EQ(statusOf(raw), c.status) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(closed) << "the connection ends after the answer";
  }
  // A handler that reads the body keeps the connection for the next request.
  Client client(port_);
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 5\r\n\r\nhello"));
  EXPECT_TRUE(client.ReadOnce(5s).ends_with("POST /echo hello"));
  ASSERT_TRUE(client.Send("GET /again HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
  EXPECT_TRUE(client.ReadOnce(5s).ends_with("GET /again "));
}

// Idle and slow clients, bodies that never finish, clients that never read: none of them holds a
// thread beyond the configured handler threads, and a request whose handler runs on the loop is
// still answered.
TEST_F(Layer, HostileClientsCostAtMostTheHandlerThreads) {
  planner_ = [](const ServerRequest& head) {
    RequestPlan plan;
    if (head.path == "/fast" || head.path.starts_with("/refuse/") || head.Header("Authorization") != "yes") {
      plan.run = RequestPlan::Run::Inline;
    }
    return plan;
  };
  HttpServerSettings settings;
  settings.handlerThreads = 2;
  start(settings);
  const size_t before = threadCount();

  std::vector<std::unique_ptr<Client>> hostile;
  auto open = [&](const std::string& bytes) {
    auto c = std::make_unique<Client>(port_);
    ASSERT_TRUE(c->ok());
    if (!bytes.empty()) {
      ASSERT_TRUE(c->Send(bytes));
    }
    hostile.push_back(std::move(c));
  };
  for (int i = 0; i < 80; ++i) {
    // A head that never ends.
    open("GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    // A large body announced to an unknown caller, and to a path that refuses, with a little sent.
    open("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(100, 'x'));
    open("POST /refuse/404 HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 10000000\r\n\r\nxx");
    // An authorised body that stops halfway, to a handler thread that reads it.
    open("POST /echo HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 1000\r\n\r\nhalf");
  }
  // Clients that ask again and again and never read an answer.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "GET /fast HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<Client>(port_);
    ASSERT_TRUE(c->ok());
    const int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)::send(c->fd(), many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    hostile.push_back(std::move(c));
  }
  // Both handler threads are taken by the half-sent bodies; the rest of those wait their turn.
  ASSERT_TRUE(testsupport::Eventually([&] { return sawPath("/echo") || threadCount() >= before + 2; }, 10s));
  EXPECT_LE(threadCount(), before + 2);

  const auto res = RawHttpExchange(port_, "GET /fast HTTP/1.1\r\nHost: x\r\n" + kAuth + "Connection: close\r\n\r\n", 5s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "GET /fast ");
  EXPECT_LE(threadCount(), before + 2);
  EXPECT_FALSE(sawPath("/slow"));
  EXPECT_FALSE(sawPath("/upload"));
}

// Beyond the connection limit a new connection takes the place of the one that has waited longest
// for a request; when every connection is inside a request, the new one is turned away.
TEST_F(Layer, BeyondTheConnectionLimitTheLongestWaitingGivesWay) {
  HttpServerSettings settings;
  settings.maxConnections = 6;
  settings.handlerThreads = 6;
  start(settings);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    // Each in turn has started to wait before the next (an answered request proves it).
    ASSERT_TRUE(idle.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    ASSERT_EQ(statusOf(idle.back()->ReadOnce(5s)), 200);
  }
  const auto res = RawHttpExchange(port_, "GET /newcomer HTTP/1.1\r\nHost: x\r\n" + kAuth + "Connection: close\r\n\r\n", 5s);
  EXPECT_EQ(res.status, 200);
  auto [rest, oldestClosed] = idle.front()->ReadToEnd(5s);
  EXPECT_TRUE(oldestClosed) << "the connection idle the longest was closed";
  ASSERT_TRUE(idle.back()->Send("GET /still HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
  EXPECT_TRUE(idle.back()->ReadOnce(5s).ends_with("GET /still ")) << "the newest idle one stays";
  idle.clear();

  // Every connection inside a request: a newcomer is closed without an answer. (A fresh server,
  // so that no connection just closed by its client still counts.)
  stop();
  start(settings);
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 6; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(busy.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return holding() == 6; }, 10s));
  Client late(port_);
  (void)late.Send("GET /late HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  const auto [lateRaw, lateClosed] = late.ReadToEnd(5s);
  EXPECT_TRUE(lateClosed);
  EXPECT_EQ(lateRaw, "");
  release();
  for (auto& c : busy) EXPECT_TRUE(c->ReadOnce(5s).ends_with("held"));
}

// A handler that asks to hear of its client going away hears of it, and no thread watches for it.
TEST_F(Layer, AClientThatGoesAwayStopsItsHandler) {
  HttpServerSettings settings;
  settings.handlerThreads = 1;
  start(settings);
  const size_t before = threadCount();
  {
    Client client(port_);
    ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
    ASSERT_TRUE(testsupport::Eventually([&] { return threadCount() == before + 1; }, 5s));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return !waitEnded().empty(); }, 5s));
  EXPECT_EQ(waitEnded(), "stopped");
  EXPECT_LE(threadCount(), before + 1) << "only the handler thread";
}

// A body the plan asks for is read before the handler runs, on the loop; a handler on the loop
// that did not ask for it cannot wait for it.
TEST_F(Layer, ABodyReadBeforeTheHandlerKeepsWhatThePlanAsked) {
  planner_ = [](const ServerRequest& head) {
    RequestPlan plan;
    plan.run = RequestPlan::Run::Inline;
    if (head.path == "/small") plan.readBody = 8;
    return plan;
  };
  bodyLimit_ = 100;
  start();
  // Kept: the first 8 bytes; the rest consumed, so the connection carries the next request.
  Client client(port_);
  ASSERT_TRUE(client.Send("POST /small HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 26\r\n\r\nabcdefgh"));
  ASSERT_TRUE(client.Send("ijklmnopqrstuvwxyz"));
  EXPECT_TRUE(client.ReadOnce(5s).ends_with("POST /small abcdefgh"));
  ASSERT_TRUE(client.Send("POST /small HTTP/1.1\r\nHost: x\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_TRUE(client.ReadOnce(5s).ends_with("POST /small abc"));

  // Without the plan's read: no body is fine, a body is refused.
  auto res = RawHttpExchange(port_, "POST /other HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  res = RawHttpExchange(port_, "POST /other HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers["connection"], "close");
}

// Requests sent one after another without waiting are answered in order, however many.
TEST_F(Layer, PipelinedRequestsAreAnsweredInOrder) {
  planner_ = [](const ServerRequest&) { return RequestPlan{RequestPlan::Run::Inline, std::nullopt}; };
  start();
  Client client(port_);
  constexpr int kCount = 3000;
  std::string all;
  for (int i = 0; i < kCount; ++i) all += "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  std::jthread sender([&] { (void)client.Send(all); });
  std::string got;
  int answers = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (answers < kCount && std::chrono::steady_clock::now() < until) {
    got += client.ReadOnce(1s);
    size_t pos = 0;
    while (true) {
      const std::string want = "GET /n" + std::to_string(answers) + " ";
      const size_t at = got.find(want, pos);
      if (at == std::string::npos) break;
      pos = at + want.size();
      ++answers;
    }
    got.erase(0, pos);
  }
  EXPECT_EQ(answers, kCount);
}

// Several event loops, each with its share of the connections: every answer reaches its own
// client, whether its handler ran on a loop or on a handler thread.
TEST_F(Layer, SeveralEventLoopsServeTheirShareOfTheConnections) {
  planner_ = [](const ServerRequest& head) {
    RequestPlan plan;
    if (head.path.starts_with("/fast")) plan.run = RequestPlan::Run::Inline;
    return plan;
  };
  HttpServerSettings settings;
  settings.eventLoops = 3;
  start(settings);
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 12; ++c) {
      clients.emplace_back([&, c] {
        RawConnection conn(port_);
        for (int i = 0; i < 100; ++i) {
          const std::string id = std::to_string(c) + "-" + std::to_string(i);
          const bool fast = i % 2 == 0;
          const std::string req = fast ? "GET /fast" + id + " HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"
                                       : "POST /pool" + id + " HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: " +
                                             std::to_string(id.size()) + "\r\n\r\n" + id;
          if (!conn.Send(req)) return;
          const auto res = conn.ReadResponse(10s);
          const std::string want = fast ? "GET /fast" + id + " " : "POST /pool" + id + " " + id;
          if (res.status == 200 && res.body == want) ++right;
        }
      });
    }
  }
  EXPECT_EQ(right.load(), 1200);
}

class ShortLayer : public Layer {
 protected:
  void SetUp() override {
    HttpServerSettings s;
    s.readHeaderTimeout = 1s;
    s.readTimeout = 2s;
    s.writeTimeout = 5s;
    start(s);
  }
};

TEST_F(ShortLayer, ABodyThatTricklesPastTheReadTimeOutEndsTheRequest) {
  Client client(port_);
  ASSERT_TRUE(client.Send("POST /trickle HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 100\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  std::string raw;
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < 5s && !closed) {
    (void)client.Send("x");
    raw += client.ReadOnce(200ms, &closed);
    if (!raw.empty()) break;
  }
  // The handler's read failed at the deadline; its answer says so and the connection ends.
  EXPECT_EQ(statusOf(raw), 400) << raw;
  ASSERT_TRUE(testsupport::Eventually([&] { return !seen().empty(); }, 5s));
  EXPECT_FALSE(seen().back().bodyOk);
}

TEST_F(ShortLayer, OnAKeptAliveConnectionTheHeaderTimeRunsFromTheRequestsFirstByte) {
  Client client(port_);
  ASSERT_TRUE(client.Send("GET /one HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n"));
  ASSERT_EQ(statusOf(client.ReadOnce(5s)), 200);
  std::this_thread::sleep_for(1200ms);  // idle past the header time-out, within the read time-out
  ASSERT_TRUE(client.Send("GET /two HTTP/1.1\r\n"));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(client.Send("Host: x\r\n" + kAuth + "\r\n"));
  EXPECT_EQ(statusOf(client.ReadOnce(5s)), 200);
}

TEST(HttpServerShutdown, ReturnsWithinTheLimitWhateverTheClientsDo) {
  testsupport::TempDir dir;
  const std::string path = (std::filesystem::path(dir.path()) / "big.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(64 * 1024 * 1024, 'z');
  std::atomic<bool> stuckRunning{false};
  HttpServer server({}, [&](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/big") {
      auto f = File::Open(path, File::kRead);
      res.file = ServerResponse::FileBody{std::make_shared<File>(std::move(*f)), 64 * 1024 * 1024};
    } else if (req.path == "/upload") {
      (void)req.ReadBody(1 << 20);  // never completes: the client stops sending
    }
  });
  ASSERT_TRUE(server.Listen());
  std::atomic<bool> served{false};
  std::jthread serving([&] {
    (void)server.Serve();
    served = true;
  });
  // One client never reads its 64 MiB answer, one stops halfway through its body, one sends
  // half a header, one is idle.
  Client reader(server.Port()), uploader(server.Port()), header(server.Port()), idle(server.Port());
  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(uploader.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  ASSERT_TRUE(header.Send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(300ms);

  const auto start = std::chrono::steady_clock::now();
  const Status st = server.Shutdown(500ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Timeout));
  ASSERT_TRUE(testsupport::Eventually([&] { return served.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  (void)stuckRunning;
}

TEST(HttpServerListen, LoopbackOnly) {
  for (const char* host : {"0.0.0.0", "::", "192.0.2.1"}) {
    SCOPED_TRACE(host);
    HttpServerSettings s;
    s.host = host;
    HttpServer server(s, [](const ServerRequest&, ServerResponse&) {});
    const Status st = server.Listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("bind ") + host + ":0: not a loopback address");
  }
  HttpServerSettings s;
  s.host = "::1";
  HttpServer v6(s, [](const ServerRequest&, ServerResponse&) {});
  const Status st = v6.Listen();
  if (!st) GTEST_SKIP() << "no IPv6 loopback here: " << st.error().message();
  EXPECT_GT(v6.Port(), 0);
}

// A streamed answer (server-sent events): the head without a length, each piece as it is
// written, the connection closed when the stream ends; a client that goes away stops the stream
// even while it has nothing to send.
TEST(HttpServerStream, PiecesLeaveAsWrittenAndTheClientsEndStopsTheStream) {
  std::atomic<bool> stopSeen{false};
  std::atomic<bool> ended{false};
  HttpServer server({}, [&](const ServerRequest& req, ServerResponse& res) {
    res.SetHeader("Content-Type", "text/event-stream");
    res.SetHeader("Content-Length", "5");  // the framing is the server's, never the handler's
    if (req.path == "/short") {
      res.stream = [](const ServerResponse::StreamWrite& write, std::stop_token) { (void)write("data: only\n\n"); };
      return;
    }
    res.stream = [&](const ServerResponse::StreamWrite& write, std::stop_token stop) {
      (void)write("data: a\n\n");
      std::this_thread::sleep_for(100ms);
      (void)write("data: b\n\n");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, 10s, [] { return false; });
      stopSeen = stop.stop_requested();
      ended = true;
    };
  });
  ASSERT_TRUE(server.Listen());
  std::jthread serving([&] { (void)server.Serve(); });

  {
    Client c(server.Port());
    ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto [raw, closed] = c.ReadToEnd(5s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(statusOf(raw), 200);
    EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\ndata: only\n\n")) << raw;
  }
  {
    Client c(server.Port());
    ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string raw;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (raw.find("data: b") == std::string::npos && std::chrono::steady_clock::now() < until) {
      raw += c.ReadOnce(100ms);
    }
    EXPECT_NE(raw.find("text/event-stream"), std::string::npos) << raw;
    EXPECT_NE(raw.find("data: a\n\ndata: b\n\n"), std::string::npos) << raw;
    EXPECT_FALSE(ended);
  }  // the client goes away
  EXPECT_TRUE(testsupport::Eventually([&] { return ended.load(); }, 5s));
  EXPECT_TRUE(stopSeen);
  EXPECT_TRUE(server.Shutdown(2s));
}

}  // namespace
}  // namespace connector
