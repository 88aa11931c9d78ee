#include "internal/connector/timing.h"

namespace connector::detail {

// The Windows program always runs with the intervals as built.
Timing initialTiming() { return Timing{}; }

}  // namespace connector::detail
