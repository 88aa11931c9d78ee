// JSON from the cloud, the management API and agent.json: parsing, the lenient record decoder and
// the encoder. What parses must encode and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/connector/jsonutil.h"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ParseFirstJSONValue(input);
  auto doc = ParseJSON(input);
  if (!doc) return 0;

  std::string s;
  int64_t i64 = 0;
  int i32 = 0;
  bool b = false;
  Json any;
  const JsonField fields[] = {{"error", &s}, {"managementPort", &i32}, {"uptime", &i64},
                              {"ok", &b}, {"validation", &any}};
  (void)DecodeObject(*doc, fields, OnTypeMismatch::Fail);
  (void)DecodeObject(*doc, fields, OnTypeMismatch::Skip);

  for (int indent : {-1, 2}) {
    const std::string text = EncodeJSON(*doc, indent);
    auto back = ParseJSON(text);
    if (!back) std::abort();
    // Numbers that do not survive a round trip exactly (NaN cannot occur; large doubles can
    // print shorter) are compared by their own re-encoding.
    if (EncodeJSON(*back, indent) != text) std::abort();
  }
  return 0;
}
