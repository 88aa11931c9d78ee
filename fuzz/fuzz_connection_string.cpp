// The DatabaseConnection text of the EHR's web config: "key=value;..." with no quoting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/connector/harvest.h"
#include "internal/connector/strings.h"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto props = parseConnectionProperties(input);
  for (const auto& [key, value] : props) {
    // No key or value can carry a separator into another setting. (An empty key is kept: "=x"
    // is an item like any other, it just names no setting.)
    if (key.find(';') != std::string::npos) std::abort();
    if (value.find(';') != std::string::npos) std::abort();
    if (key != ToLowerASCII(key)) std::abort();
  }
  auto dsn = mysqlDSNFromConnectionString(input);
  if (!dsn) return 0;
  if (dsn->Host.empty() || dsn->User.empty() || dsn->Database.empty() || dsn->Port.empty()) {
    std::abort();
  }
  return 0;
}
