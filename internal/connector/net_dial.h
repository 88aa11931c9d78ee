#pragma once

#include <chrono>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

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
// the caller past it. The resolved addresses share the time the way Go's dialer shares it: each
// address of a family gets its part of what is left (at least 2 s when there is that much), and
// when both IPv6 and IPv4 addresses came back the other family starts 300 ms after the first, in
// parallel, so that a family whose packets are silently dropped cannot use up the time. Errors
// read "dial tcp <address>: <reason>" ("lookup <host>: <reason>", "i/o timeout", "connection
// refused"); when every address fails, the first address's reason.
Status DialTCP(std::string_view address, std::chrono::milliseconds timeout);

// ---- below DialTCP; the platform pieces are in net_dial_posix.cpp / net_dial_windows.cpp --------

// One resolved address, as the socket layer takes it.
struct dialTarget {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string sockaddrBytes;  // the platform's socket address, length included
};

// The dialling of DialTCP on already resolved addresses, in the order given.
Status dialTargets(const std::vector<dialTarget>& targets, std::chrono::steady_clock::time_point deadline);

// The system's name lookup, bounded by the deadline ("i/o timeout"; "lookup <host>: <reason>").
Result<std::vector<dialTarget>> resolveDialTargets(const hostPort& hp, std::chrono::steady_clock::time_point deadline);
// One connection attempt, closed again at once. A stop request ends the wait ("operation was
// canceled"); the deadline gives "i/o timeout".
Status connectDialTarget(const dialTarget& target, std::chrono::steady_clock::time_point deadline,
                         std::stop_token stop);
// The address as a numeric host ("127.0.0.1", "::1"), for clients that resolve names themselves.
std::string numericHost(const dialTarget& target);
// False when the platform's socket layer cannot be used at all.
bool dialAvailable();

}  // namespace connector
