#pragma once

#include <string_view>

namespace connector {

// Whether a presented secret (a bearer token, a session cookie, a one-time ticket) is the expected
// one. Once the lengths agree every byte is looked at, whatever the first difference, so the time
// taken tells nothing about how much of a guess was right. An empty secret never matches.
bool SecretsEqual(std::string_view expected, std::string_view presented);

}  // namespace connector
