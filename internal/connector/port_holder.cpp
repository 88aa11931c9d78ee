#include "internal/connector/port_holder.h"

#include <fmt/format.h>

namespace connector {

std::string DescribePortHolder(const std::optional<PortHolder>& holder) {
  if (!holder || holder->PID <= 0) return "a program this computer did not name";
  if (holder->ImagePath.empty()) return fmt::format("PID {}", holder->PID);
  return fmt::format("{} (PID {})", holder->ImagePath, holder->PID);
}

}  // namespace connector
