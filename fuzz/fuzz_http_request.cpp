// The management server's request parsing, driven through its public interface over a loopback
// connection: the bytes arrive as a client sent them, then the client stops writing. Written
// against HttpServer alone, so it follows whatever library serves the requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/connector/http_server.h"

using namespace connector;

namespace {

struct Served {
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  int port = 0;
};

void handle(const ServerRequest& r, ServerResponse& w) {
  auto body = r.ReadBody(8192);
  // Touch everything the parser handed over, so that a bad length or pointer shows.
  std::string seen = r.method + " " + r.path;
  for (const auto& [k, v] : r.headers) seen += k + v;
  for (const auto& [k, v] : r.query) seen += k + v;
  (void)r.Header("Authorization");
  (void)r.Query("filePath");
  w.status = body ? 200 : 400;
  w.body = std::to_string(seen.size()) + (body ? std::to_string(body->size()) : "");
}

Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    HttpServerSettings settings;
    settings.readHeaderTimeout = std::chrono::seconds(2);
    settings.readTimeout = std::chrono::seconds(2);
    settings.writeTimeout = std::chrono::seconds(2);
    out->server = std::make_unique<HttpServer>(settings, handle);
    if (!out->server->Listen()) std::abort();
    out->port = out->server->Port();
    out->thread = std::thread([srv = out->server.get()] { (void)srv->Serve(); });
    out->thread.detach();
    return out;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)served();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(served().port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
