#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connector/timeutil.h"

namespace connector {

// A clock further off than this from the servers we talk to is named: certificates, tokens and
// the cloud's own records all start to disagree with us beyond it.
inline constexpr std::chrono::seconds kClockSkewLimit{5 * 60};

// What one server's Date header said about our clock.
struct ClockReading {
  std::string server;              // the host that answered
  std::chrono::seconds offset{0};  // the server's time minus ours: positive when our clock is behind
  TimePoint at;                    // our time when the answer arrived
};

// An HTTP Date value in any of the three forms HTTP allows (IMF-fixdate, RFC 850, asctime);
// nullopt when it is none of them.
std::optional<TimePoint> ParseHTTPDate(std::string_view value);

// Every answer with a usable Date header is recorded here, by whichever client received it, so
// that a certificate refused for its dates can say whether our clock is the one to blame.
void RecordServerClock(std::string server, TimePoint serverTime, TimePoint localTime);
// The latest reading of any server, or nullopt before the first one.
std::optional<ClockReading> LastServerClock();

// Whether an offset is beyond kClockSkewLimit either way.
bool ClockSkewExceedsLimit(std::chrono::seconds offset);

// An offset's size in days, hours and minutes, rounded to the nearest minute ("3 h 12 min",
// "2 d 5 min", "0 min").
std::string FormatClockOffset(std::chrono::seconds offset);

// "the system clock is 3 h 12 min behind <whom>" (or "ahead of <whom>").
std::string DescribeClockSkew(std::chrono::seconds offset, std::string_view whom);

namespace detail {
// Forgets every reading (tests that need a known start).
void ForgetServerClocks();
}  // namespace detail

}  // namespace connector
