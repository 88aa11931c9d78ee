#include "internal/connector/timing.h"

namespace connector {

Timing& timing() {
  static Timing instance;
  return instance;
}

}  // namespace connector
