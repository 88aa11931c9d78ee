#pragma once

#include <string>

namespace connector {

// The computer's host name, or empty when it cannot be read.
std::string Hostname();

}  // namespace connector
