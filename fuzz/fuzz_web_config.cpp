// OpenDentalWebConfig.xml, then the DatabaseConnection text it yields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/connector/harvest.h"
#include "internal/connector/strings.h"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cfg = parseOpenDentalWebConfig(input);
  if (!cfg) return 0;
  if (ToLowerASCII(TrimSpace(cfg->DatabaseType)) != "mysql") std::abort();
  if (IsBlank(cfg->DatabaseConnection)) std::abort();
  (void)mysqlDSNFromConnectionString(cfg->DatabaseConnection);
  return 0;
}
