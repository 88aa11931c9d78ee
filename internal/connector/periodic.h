#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace connector {

// Runs fn on a fixed schedule (start + period, start + 2 x period, ...) until stop fires, the way a
// ticker with room for one pending tick behaves: a run that overruns its tick delays the next run,
// which then starts at once, and further ticks that passed meanwhile are dropped rather than made
// up. The first run is one period after the call. Waits on a condition variable bound to the stop
// token, so a stop ends the wait at once; a run already in progress is not interrupted here.
void RunEvery(std::stop_token stop, std::chrono::milliseconds period, const std::function<void()>& fn);

}  // namespace connector
