#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls cond until it holds or the limit passes; for waiting on other threads and processes whose
// progress the test cannot be told about directly. Returns the last value of cond.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace testsupport
