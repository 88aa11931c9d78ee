#include "internal/connector/clock_skew.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

namespace connector {
namespace {

std::mutex readingMu;
std::optional<ClockReading> lastReading;  // guarded by readingMu

}  // namespace

std::optional<TimePoint> ParseHTTPDate(std::string_view value) {
  const std::string text(value);
  if (text.empty()) return std::nullopt;
  // libcurl's parser reads every HTTP-date form (and a few more that servers send in practice).
  const time_t t = curl_getdate(text.c_str(), nullptr);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(t);
}

void RecordServerClock(std::string server, TimePoint serverTime, TimePoint localTime) {
  ClockReading r;
  r.server = std::move(server);
  r.offset = std::chrono::duration_cast<std::chrono::seconds>(serverTime - localTime);
  r.at = localTime;
  std::lock_guard lock(readingMu);
  lastReading = std::move(r);
}

std::optional<ClockReading> LastServerClock() {
  std::lock_guard lock(readingMu);
  return lastReading;
}

bool ClockSkewExceedsLimit(std::chrono::seconds offset) {
  return offset > kClockSkewLimit || offset < -kClockSkewLimit;
}

std::string FormatClockOffset(std::chrono::seconds offset) {
  const long long secs = std::llabs(static_cast<long long>(offset.count()));
  const long long minutes = (secs + 30) / 60;
  const long long days = minutes / (24 * 60);
  const long long hours = (minutes % (24 * 60)) / 60;
  const long long mins = minutes % 60;
  std::vector<std::string> parts;
  if (days > 0) parts.push_back(fmt::format("{} d", days));
  if (hours > 0) parts.push_back(fmt::format("{} h", hours));
  if (mins > 0 || parts.empty()) parts.push_back(fmt::format("{} min", mins));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string DescribeClockSkew(std::chrono::seconds offset, std::string_view whom) {
  // A positive offset means the server's clock is ahead of ours: our clock is behind it.
  const char* side = offset.count() >= 0 ? "behind" : "ahead of";
  return fmt::format("the system clock is {} {} {}", FormatClockOffset(offset), side, whom);
}

namespace detail {
void ForgetServerClocks() {
  std::lock_guard lock(readingMu);
  lastReading.reset();
}
}  // namespace detail

}  // namespace connector
