// The HTTP layer on Windows sockets and files (under Wine): photo answers through TransmitFile and
// through overlapped reads and sends, bodies read by the event loop, a client that goes away,
// refusals that close, hostile clients that cost no threads, and a bounded shutdown.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/connector/fileutil.h"
#include "internal/connector/http_server.h"
#include "internal/connector/win_text.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A client socket read and written as the tests need.
class Client {
 public:
  explicit Client(int port, int receiveBuffer = 0) {
    sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (receiveBuffer > 0) {
      ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::closesocket(sock_);
      sock_ = INVALID_SOCKET;
    }
  }
  ~Client() {
    if (sock_ != INVALID_SOCKET) ::closesocket(sock_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return sock_ != INVALID_SOCKET; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = ::send(sock_, bytes.data(), static_cast<int>(bytes.size()), 0);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What the socket takes at once, without waiting.
  void SendWithoutWaiting(std::string_view bytes) {
    u_long yes = 1;
    ::ioctlsocket(sock_, FIONBIO, &yes);
    (void)::send(sock_, bytes.data(), static_cast<int>(bytes.size()), 0);
  }
  std::string ReadOnce(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    if (closed) *closed = false;
    WSAPOLLFD p{};
    p.fd = sock_;
    p.events = POLLRDNORM;
    if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0) return {};
    char buf[65536];
    const int n = ::recv(sock_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return {};
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  std::pair<std::string, bool> ReadToEnd(std::chrono::milliseconds timeout) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      bool closed = false;
      all += ReadOnce(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                      &closed);
      if (closed) return {all, true};
    }
    return {all, false};
  }
  // One answer with a Content-Length: its head and body.
  std::pair<std::string, std::string> ReadAnswer(std::chrono::milliseconds timeout) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const size_t end = all.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = all.find("Content-Length: ");
        if (at != std::string::npos && at < end) {
          const size_t length = std::stoul(all.substr(at + 16));
          if (all.size() >= end + 4 + length) return {all.substr(0, end + 4), all.substr(end + 4, length)};
        }
      }
      bool closed = false;
      all += ReadOnce(100ms, &closed);
      if (closed) break;
    }
    return {all, ""};
  }

 private:
  SOCKET sock_ = INVALID_SOCKET;
};

int statusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

size_t threadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  size_t n = 0;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

class HttpServerWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }

  void SetUp() override {
    photoPath_ = (fs::path(dir_.path()) / "photo.jpg").string();
    content_.resize(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(fs::path(WideFromUTF8(photoPath_)), std::ios::binary) << content_;
  }
  void TearDown() override {
    release();
    stop();
  }

  void start(HttpServerSettings settings = {}, RequestPlanner planner = nullptr) {
    server_ = std::make_unique<HttpServer>(
        settings, [this](const ServerRequest& req, ServerResponse& res) { handle(req, res); }, std::move(planner));
    ASSERT_TRUE(server_->Listen());
    port_ = server_->Port();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void stop() {
    if (server_) (void)server_->Shutdown(5s);
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  void handle(const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/photo") {
      auto f = File::Open(photoPath_, File::kRead);
      if (!f) {
        res.status = 500;
        return;
      }
      auto file = std::make_shared<File>(std::move(*f));
      const size_t skip = std::stoul(req.Query("skip").value_or("0"));
      std::string sink(skip, '\0');
      if (skip > 0) (void)file->Read(sink.data(), skip);
      res.file = ServerResponse::FileBody{file, std::stoll(req.Query("length").value_or("0"))};
      res.SetHeader("Content-Type", "image/jpeg");
    } else if (req.path.rfind("/refuse/", 0) == 0) {
      res.status = std::stoi(req.path.substr(8));
    } else if (req.path == "/hold") {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    } else if (req.path == "/wait") {
      const std::stop_token gone = req.StopOnDisconnect();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, gone, 10s, [] { return false; });
      waitStopped_ = gone.stop_requested();
      waitEnded_ = true;
    } else {
      auto body = req.ReadBody(1 << 20);
      res.status = body ? 200 : 400;
      res.body = req.method + " " + req.path + " " + (body ? *body : std::string());
    }
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string photoRequest(size_t skip, size_t length, const char* method = "GET") const {
    return std::string(method) + " /photo?skip=" + std::to_string(skip) + "&length=" + std::to_string(length) +
           " HTTP/1.1\r\nHost: x\r\n\r\n";
  }

  testsupport::TempDir dir_;
  std::string photoPath_;
  std::string content_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> waitStopped_{false};
  std::atomic<bool> waitEnded_{false};
};

// Both ways a photo can leave: TransmitFile (server editions) and overlapped reads and sends
// (client editions, which serve only two TransmitFile calls at a time for the whole machine).
TEST_F(HttpServerWindows, FileAnswersLeaveWholeEitherWay) {
  for (const auto mode : {HttpServerSettings::FileSend::ZeroCopy, HttpServerSettings::FileSend::Copy}) {
    SCOPED_TRACE(mode == HttpServerSettings::FileSend::Copy ? "overlapped reads and sends" : "TransmitFile");
    HttpServerSettings settings;
    settings.fileSend = mode;
    start(settings);

    // Whole, and from a position, on one kept-alive connection.
    Client c(port_);
    ASSERT_TRUE(c.ok());
    for (const auto& [skip, length] : {std::pair<size_t, size_t>{0, content_.size()}, {1000, 5000}, {70000, 200000}}) {
      SCOPED_TRACE(skip);
      ASSERT_TRUE(c.Send(photoRequest(skip, length)));
      const auto [head, body] = c.ReadAnswer(20s);
      ASSERT_EQ(statusOf(head), 200) << head;
      EXPECT_EQ(body, content_.substr(skip, length));
    }
    // Several at once, each whole.
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back([&] {
        Client each(port_);
        if (!each.Send(photoRequest(0, content_.size()))) return;
        if (each.ReadAnswer(30s).second == content_) ++whole;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(whole.load(), 6);

    // A file shorter than announced: cut, never padded, and the connection ends.
    Client cut(port_);
    ASSERT_TRUE(cut.Send(photoRequest(0, content_.size() + 100)));
    const auto [raw, closed] = cut.ReadToEnd(20s);
    EXPECT_TRUE(closed);
    EXPECT_LT(raw.size(), content_.size() + 300);
    stop();
  }
}

// A refusal is given without waiting for the body: no "100 Continue", and the connection closes.
TEST_F(HttpServerWindows, ARefusalGrantsNoContinueAndCloses) {
  start();
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /refuse/403 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n"));
  const auto [raw, closed] = c.ReadToEnd(5s);
  EXPECT_EQ(statusOf(raw), 403) << raw;
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(closed);
  // A body that is read: "100 Continue" first, then the answer, and the connection stays.
  Client ok(port_);
  ASSERT_TRUE(ok.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(ok.ReadOnce(5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(ok.Send("hello"));
  EXPECT_EQ(ok.ReadAnswer(5s).second, "POST /echo hello");
  ASSERT_TRUE(ok.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ok.ReadAnswer(5s).second, "GET /again ");
}

// The wait on a connection notices a client that goes away.
TEST_F(HttpServerWindows, AClientThatGoesAwayStopsItsHandler) {
  start();
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.ReadOnce(300ms).empty());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return waitEnded_.load(); }, 8s));
  EXPECT_TRUE(waitStopped_.load());
}

// Hostile clients cost no thread beyond the handler threads, and the loop still answers.
TEST_F(HttpServerWindows, HostileClientsCostAtMostTheHandlerThreads) {
  HttpServerSettings settings;
  settings.handlerThreads = 2;
  start(settings, [](const ServerRequest& head) {
    RequestPlan plan;
    if (head.path == "/fast" || head.path.rfind("/refuse/", 0) == 0) plan.run = RequestPlan::Run::Inline;
    return plan;
  });
  const size_t before = threadCount();
  std::vector<std::unique_ptr<Client>> hostile;
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 40; ++i) {
    hostile.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(hostile.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    hostile.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(hostile.back()->Send("POST /refuse/404 HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nxx"));
    hostile.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(hostile.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nhalf"));
  }
  for (int i = 0; i < 5; ++i) {
    hostile.push_back(std::make_unique<Client>(port_, 4096));
    hostile.back()->SendWithoutWaiting(many);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return threadCount() >= before + 2; }, 10s));
  Client fast(port_);
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(fast.ReadAnswer(5s).second, "GET /fast ");
  EXPECT_LE(threadCount(), before + 2);
}

// A shutdown returns within its limit whatever the clients do: one never reads a photo answer (sent
// either way), one stops halfway through a body, one never ends its head.
TEST_F(HttpServerWindows, ShutdownReturnsWithinTheLimitWhateverTheClientsDo) {
  for (const auto mode : {HttpServerSettings::FileSend::ZeroCopy, HttpServerSettings::FileSend::Copy}) {
    SCOPED_TRACE(mode == HttpServerSettings::FileSend::Copy ? "overlapped reads and sends" : "TransmitFile");
    HttpServerSettings settings;
    settings.fileSend = mode;
    start(settings);
    Client reader(port_, 4096), uploader(port_), header(port_);
    ASSERT_TRUE(reader.Send(photoRequest(0, content_.size())));
    ASSERT_TRUE(uploader.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
    ASSERT_TRUE(header.Send("GET / HTTP/1.1\r\n"));
    ASSERT_FALSE(reader.ReadOnce(5s).empty()) << "the photo answer has begun";

    const auto t0 = std::chrono::steady_clock::now();
    const Status st = server_->Shutdown(500ms);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::Timeout));
    thread_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    server_.reset();
  }
}

}  // namespace
}  // namespace connector
