#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

// A cpp-httplib server on 127.0.0.1 and a free port, for tests that need routes of their own.
// Register handlers on server() before Start; the destructor stops it.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return svr_; }

  // Binds and serves on a thread of its own; returns the port (0 when binding failed).
  int Start();
  void Stop();

  int port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int port_ = 0;
};

}  // namespace testsupport
