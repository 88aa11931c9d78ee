#include "internal/connector/net_dial.h"

#include <fmt/format.h>

namespace connector {

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<hostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return Failf("address {}: {}", address, why); };
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    const std::string_view host = address.substr(1, close - 1);
    const std::string_view port = address.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return bad("too many colons in address");
    return hostPort{std::string(host), std::string(port)};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  return hostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace connector
