#include "internal/connector/secret_compare.h"

namespace connector {

bool SecretsEqual(std::string_view expected, std::string_view presented) {
  if (expected.empty() || expected.size() != presented.size()) return false;
  // volatile: the compiler must not turn the loop into one that stops at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^
                                             static_cast<unsigned char>(presented[i]));
  }
  return diff == 0;
}

}  // namespace connector
