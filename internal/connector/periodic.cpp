#include "internal/connector/periodic.h"

#include <condition_variable>
#include <mutex>

namespace connector {

void RunEvery(std::stop_token stop, std::chrono::milliseconds period, const std::function<void()>& fn) {
  using SteadyClock = std::chrono::steady_clock;
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  std::mutex m;
  std::condition_variable_any cv;
  auto next = SteadyClock::now() + period;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // Nothing notifies cv: only the deadline or the stop token end the wait.
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    const auto now = SteadyClock::now();
    if (now < next) continue;  // woke early without a stop; wait again for the same tick
    // Consume this tick; ticks that fell inside an overlong run are dropped.
    next += period;
    while (next <= now) next += period;
    fn();
  }
}

}  // namespace connector
