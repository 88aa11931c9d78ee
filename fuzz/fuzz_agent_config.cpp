// agent.json as found on disk, possibly edited by hand. Whatever loads must save and load again
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/connector/config.h"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cfg = DecodeAgentConfig(input, "C:\\ProgramData\\ElvoDental Connect");
  if (!cfg) return 0;
  if (cfg->ManagementPort < 1 || cfg->ManagementPort > 65535) std::abort();
  if (cfg->TargetPort <= 0) std::abort();
  auto again = DecodeAgentConfig(EncodeAgentConfig(*cfg), "elsewhere");
  if (!again || !(*again == *cfg)) std::abort();
  return 0;
}
