#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

// A loopback HTTP peer that answers every request with fixed bytes and then either hangs up or
// keeps the connection open (sending nothing more) until it is destroyed: for answers that break
// off mid-body or never end, which a well-behaved server library will not produce.
class ScriptedPeer {
 public:
  enum class After { Close, Hold };
  ScriptedPeer(std::string response, After after);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve();

  std::string response_;
  After after_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace testsupport
