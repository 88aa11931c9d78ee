#include "internal/connector/version.h"

#include "build_config.h"
#include "internal/connector/strings.h"

namespace connector {

std::string CurrentVersion() {
  std::string stamp = TrimSpace(build::kVersionStamp);
  return stamp.empty() ? "dev" : stamp;
}

}  // namespace connector
