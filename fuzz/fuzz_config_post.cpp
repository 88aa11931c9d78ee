// The body of POST /mgmt/config: whatever it accepts is an absolute Windows path that a photo
// request can be confined to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/connector/path_confine.h"
#include "internal/connector/server.h"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kConfigBodyLimit) return 0;  // the server never looks further
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto root = decodeConfigUpdate(input);
  if (!root) return 0;
  if (!normalizeWindowsPath(*root).valid) std::abort();
  return 0;
}
