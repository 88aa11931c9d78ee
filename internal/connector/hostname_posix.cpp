#include "internal/connector/hostname.h"

#include <climits>
#include <unistd.h>

namespace connector {

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace connector
