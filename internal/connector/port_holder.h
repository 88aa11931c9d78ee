#pragma once

// Who listens on a loopback TCP port. When the management port is taken, the tunnel hands the
// cloud's requests, bearer token and all, to whatever program holds it: the office must learn
// which one.

#include <optional>
#include <string>

namespace connector {

struct PortHolder {
  int PID = 0;
  std::string ImagePath;  // empty when the system does not tell (another user's process, say)
};

// The process listening on TCP port `port` of the machine (IPv4 or IPv6); nullopt when nobody
// listens there or the system does not say who (port_holder_posix.cpp reads /proc,
// port_holder_windows.cpp the system's TCP table).
std::optional<PortHolder> FindPortListener(int port);

// "<image path> (PID <n>)", "PID <n>" without a path, "a program this computer did not name"
// when nothing is known.
std::string DescribePortHolder(const std::optional<PortHolder>& holder);

}  // namespace connector
