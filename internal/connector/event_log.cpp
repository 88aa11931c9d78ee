#include "internal/connector/event_log.h"

namespace connector {

std::optional<EventID> EventIDForLevel(std::string_view level) {
  if (level == "WARN") return EventID::Warning;
  if (level == "ERROR") return EventID::Error;
  if (level == "CRITICAL") return EventID::Critical;
  return std::nullopt;
}

}  // namespace connector
