#include "internal/connector/timeutil.h"

#include <ctime>

#include <fmt/format.h>

namespace connector {
namespace {

struct Parts {
  std::tm tm{};
  long long nanos = 0;  // 0..999'999'999
};

Parts split(TimePoint t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {  // before 1970: floor, so the fraction stays positive
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  Parts p;
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  gmtime_r(&tt, &p.tm);
  p.nanos = nanos;
  return p;
}

std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  return dateTime(split(t).tm) + "Z";
}

std::string FormatRFC3339Nano(TimePoint t) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  const Parts p = split(t);
  std::string out = dateTime(p.tm);
  if (p.nanos != 0) {
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatCompactUTC(TimePoint t) {
  const std::tm tm = split(t).tm;
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace connector
