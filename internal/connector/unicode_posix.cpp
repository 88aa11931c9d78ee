#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "internal/connector/strings.h"

namespace connector {

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {  // invalid sequence: keep the bytes untouched
      out.append(s.substr(start, i - start));
      continue;
    }
    const UChar32 lower = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    [[maybe_unused]] UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, lower, error);
    out.append(buf, n);
  }
  return out;
}

}  // namespace connector
