#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What passed through the proxy: one entry per request it was asked to forward.
struct ProxiedRequest {
  std::string method;  // "CONNECT" for a tunnel, else the request's method
  std::string target;  // "host:port" for CONNECT, else the absolute URL
  std::optional<std::string> proxyAuthorization;
  bool allowed = false;  // forwarded (false: refused with 407)
};

// A forward HTTP proxy on 127.0.0.1 and a free port, as an office's proxy server: plain requests
// in absolute form and CONNECT tunnels (for HTTPS). Every request it is asked to forward is
// recorded. Host names listed in Route() are connected to the loopback port given, so that tests
// can use names that a direct connection could not reach (a direct call to a loopback address
// never goes through a proxy). With RequireBasic set, a request without those credentials gets
// 407 Proxy Authentication Required.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  void Route(const std::string& host, int loopbackPort);
  void RequireBasic(const std::string& user, const std::string& password);
  // Binds and serves on a thread of its own; returns the port (0 when binding failed).
  int Start();
  void Stop();

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ProxiedRequest> Requests() const;

 private:
  void serve(int fd);
  bool connectUpstream(const std::string& hostPort, int* out) const;

  mutable std::mutex mu_;
  std::map<std::string, int> routes_;
  std::optional<std::string> basic_;  // expected "Basic <base64>"
  std::vector<ProxiedRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  int listen_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
