#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/connector/error.h"

namespace connector {

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 literal), the way a TCP
// address is written.
std::string joinHostPort(std::string_view host, int port);

struct hostPort {
  std::string host;
  std::string port;
};

// The reverse of joinHostPort: the host (without brackets) and the port text. Fails with
// "address <a>: missing port in address" and similar texts when the address is malformed.
Result<hostPort> splitHostPort(std::string_view address);

// Opens a TCP connection to the address ("host:port" or "[v6]:port") and closes it at once without
// sending anything. Name resolution counts toward the time-out: a resolver that hangs does not hold
// the caller past it. Every resolved address is tried in turn while time is left. Errors read
// "dial tcp <address>: <reason>" ("lookup <host>: <reason>", "i/o timeout", "connection refused").
// Platform code: net_dial_posix.cpp / net_dial_windows.cpp.
Status DialTCP(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace connector
