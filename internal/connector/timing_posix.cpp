#include <cstdlib>

#include "internal/connector/timing.h"

namespace connector::detail {

// A daemon started as a whole program on the development host (the soak) shortens its intervals
// through the environment; the program never sets the variable itself.
Timing initialTiming() {
  const char* text = std::getenv("ELVO_TIMING");
  return text == nullptr ? Timing{} : timingFromText(text);
}

}  // namespace connector::detail
