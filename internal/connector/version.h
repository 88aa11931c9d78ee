#pragma once

#include <string>

namespace connector {

// The version stamp fixed at build time, trimmed, or "dev" when the build fixed none.
std::string CurrentVersion();

}  // namespace connector
