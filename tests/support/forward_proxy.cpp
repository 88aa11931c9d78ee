#include "tests/support/forward_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace testsupport {
namespace {

std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the end of a request head; what came after it stays in `rest`.
bool readHead(int fd, std::string& head, std::string& rest) {
  std::string buf;
  char chunk[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > 64 * 1024) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  const size_t end = buf.find("\r\n\r\n") + 4;
  head = buf.substr(0, end);
  rest = buf.substr(end);
  return true;
}

std::optional<std::string> headerValue(const std::string& head, const std::string& name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buf[16 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      if (!sendAll(fds[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

ForwardProxy::ForwardProxy() = default;
ForwardProxy::~ForwardProxy() { Stop(); }

void ForwardProxy::Route(const std::string& host, int loopbackPort) {
  std::lock_guard lock(mu_);
  routes_[host] = loopbackPort;
}

void ForwardProxy::RequireBasic(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  basic_ = "Basic " + base64(user + ":" + password);
}

std::vector<ProxiedRequest> ForwardProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ForwardProxy::Start() {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_ < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_);
    listen_ = -1;
    return 0;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
  return port_;
}

void ForwardProxy::Stop() {
  if (listen_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_);
  listen_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

bool ForwardProxy::connectUpstream(const std::string& hostPort, int* out) const {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = hostPort.substr(0, colon);
  int port = std::atoi(hostPort.c_str() + colon + 1);
  {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(host); it != routes_.end()) {
      port = it->second;
    } else if (host != "127.0.0.1" && host != "localhost") {
      return false;  // the test's proxy reaches nothing beyond this machine
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return false;
  }
  *out = fd;
  return true;
}

void ForwardProxy::serve(int fd) {
  // One request per connection: after a refusal or a finished exchange the connection closes.
  std::string head, rest;
  if (readHead(fd, head, rest)) {
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    ProxiedRequest rec;
    rec.method = head.substr(0, sp1);
    rec.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    rec.proxyAuthorization = headerValue(head, "Proxy-Authorization");
    std::optional<std::string> expected;
    {
      std::lock_guard lock(mu_);
      expected = basic_;
    }
    rec.allowed = !expected || rec.proxyAuthorization == expected;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
    }
    if (!rec.allowed) {
      sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"office\"\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (rec.method == "CONNECT") {
      int up = -1;
      if (!connectUpstream(rec.target, &up)) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && (rest.empty() || sendAll(up, rest))) relay(fd, up);
        ::close(up);
      }
    } else {
      // "GET http://host:port/path HTTP/1.1": to the origin in its own form, closing after one answer.
      const std::string& url = rec.target;
      const size_t hostStart = url.find("://");
      const size_t pathStart = hostStart == std::string::npos ? std::string::npos : url.find('/', hostStart + 3);
      std::string hostPort = hostStart == std::string::npos ? "" : url.substr(hostStart + 3, pathStart - hostStart - 3);
      if (hostPort.find(':') == std::string::npos) hostPort += ":80";
      const std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
      int up = -1;
      if (!connectUpstream(hostPort, &up)) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        std::string forwarded = rec.method + " " + path + head.substr(sp2, head.find("\r\n") - sp2) + "\r\n";
        size_t pos = head.find("\r\n") + 2;
        while (pos < head.size() - 2) {
          const size_t end = head.find("\r\n", pos);
          const std::string line = head.substr(pos, end - pos);
          pos = end + 2;
          const std::string lower = [&] {
            std::string l = line;
            for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return l;
          }();
          if (lower.starts_with("proxy-") || lower.starts_with("connection:")) continue;
          forwarded += line + "\r\n";
        }
        forwarded += "Connection: close\r\n\r\n";
        if (sendAll(up, forwarded) && (rest.empty() || sendAll(up, rest))) relay(fd, up);
        ::close(up);
      }
    }
  }
  std::lock_guard lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

}  // namespace testsupport
