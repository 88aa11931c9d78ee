#pragma once

// The Windows Event Log, where an office's IT provider looks first: the source "ElvoDentalConnect"
// in the Application log, its messages in the program's own message table (resources/windows/
// events.mc, compiled into the executable). The daemon registers the source at every start and
// writes the journal's warnings and errors there, and its own start and stop; the uninstall
// removes the source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connector/error.h"

namespace connector {

inline constexpr const char* kEventSourceName = "ElvoDentalConnect";

// Stable event IDs (the README lists them; monitoring filters on them).
enum class EventID : uint32_t {
  ServiceStarted = 1000,  // information
  ServiceStopped = 1001,  // information
  StartFailed = 1002,     // error: the daemon could not start (configuration, log, port) or its listener failed
  Warning = 2000,         // a journal event at WARN
  Error = 3000,           // a journal event at ERROR
  Critical = 3001,        // a journal event at CRITICAL
};

// The ID of a journal event's level: WARN, ERROR and CRITICAL (exactly, upper case) have one;
// the others do not reach the Event Log.
std::optional<EventID> EventIDForLevel(std::string_view level);

// Registers the source with programPath as its message file (again at every start: a moved or
// updated program keeps its messages). Administrators only.
[[nodiscard]] Status RegisterEventLogSource(const std::string& programPath);
// Removes the source; a source that is not there counts as removed.
[[nodiscard]] Status UnregisterEventLogSource();
// Writes one event through the source. Never fails the caller: an event that cannot be written
// (no rights, the log service stopped) is dropped; the daemon's own log has the line anyway.
void ReportSystemEvent(EventID id, std::string_view message);

}  // namespace connector
