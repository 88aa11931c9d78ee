#pragma once

#include <chrono>
#include <map>
#include <string>

namespace testsupport {

// A loopback TCP port that nothing listens on right now.
int FreeLoopbackPort();

// Keeps a loopback port bound and listening for as long as it lives (a port "already taken").
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One raw HTTP exchange over a fresh connection: the bytes are sent as they are and one response
// is read (until its Content-Length is complete, the peer closes, or the time-out passes).
struct RawResponse {
  int status = 0;  // 0: no parsable response
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  bool peerClosed = false;
};
RawResponse RawHttpExchange(int port, const std::string& request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

// An open client connection for tests that need to send in steps.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response (see RawHttpExchange).
  RawResponse ReadResponse(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace testsupport
