#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace connector {

// The operating system in words, for support ("Windows 10 Pro 22H2 (10.0.19045.3930)").
std::string OSVersionText();

// Whole seconds since the machine started; nullopt when the system does not say.
std::optional<int64_t> SystemUptimeSeconds();

}  // namespace connector
