#pragma once

#include <string>

namespace testsupport {

// A TCP socket listening on 127.0.0.1 at a port (0 picks a free one), for port probes. Connections
// wait in the backlog and are never answered; the socket closes when the object goes away.
class PortListener {
 public:
  explicit PortListener(int port);
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }  // why binding failed
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace testsupport
