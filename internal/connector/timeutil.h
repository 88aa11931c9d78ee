#pragma once

#include <chrono>
#include <string>

namespace connector {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// A time point that was never set. It is written as 0001-01-01T00:00:00Z.
inline constexpr TimePoint kZeroTime{};
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

// "2026-07-03T16:43:58Z": UTC, whole seconds (the fraction is dropped).
std::string FormatRFC3339(TimePoint t);
// "2026-07-03T16:43:58.5Z": UTC with as many fractional digits as needed (none when the
// fraction is zero). The zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(TimePoint t);
// "20260703-164358" (UTC), used in log file names.
std::string FormatCompactUTC(TimePoint t);

}  // namespace connector
