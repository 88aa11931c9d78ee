// The timing table a daemon started as a whole program takes from ELVO_TIMING (the soak's seam).
#include "internal/connector/timing.h"

#include <gtest/gtest.h>

namespace connector {
namespace {

using namespace std::chrono_literals;

TEST(TimingFromText, SetsOnlyWellFormedEntriesWithKnownNames) {
  const Timing defaults;
  const struct {
    const char* text;
    Timing::ms watchdog;
    Timing::ms heartbeat;
  } cases[] = {
      {"", defaults.watchdogInterval, defaults.heartbeatInterval},
      {"watchdogInterval=2000,heartbeatInterval=3000", 2000ms, 3000ms},
      {" watchdogInterval = 2000 ,, heartbeatInterval=3000,", 2000ms, 3000ms},
      // Left out: no number, a unit, a sign, zero, an unknown or missing name, no "=".
      {"watchdogInterval=", defaults.watchdogInterval, defaults.heartbeatInterval},
      {"watchdogInterval=2s", defaults.watchdogInterval, defaults.heartbeatInterval},
      {"watchdogInterval=-5", defaults.watchdogInterval, defaults.heartbeatInterval},
      {"watchdogInterval=0", defaults.watchdogInterval, defaults.heartbeatInterval},
      {"WatchdogInterval=2000,=3000", defaults.watchdogInterval, defaults.heartbeatInterval},
      {"watchdogInterval 2000", defaults.watchdogInterval, defaults.heartbeatInterval},
      {"watchdogInterval=99999999999999999999999", defaults.watchdogInterval, defaults.heartbeatInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Timing t = detail::timingFromText(c.text);
    EXPECT_EQ(t.watchdogInterval, c.watchdog);
    EXPECT_EQ(t.heartbeatInterval, c.heartbeat);
    EXPECT_EQ(t.updateInterval, defaults.updateInterval) << "entries not named keep their value";
  }
}

}  // namespace
}  // namespace connector
