// Lower-casing by the system's own case tables, which are what Windows itself uses to compare
// names (the invariant locale, so the result does not depend on the user's language).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "internal/connector/strings.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

// One valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t validSequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

std::string lowerValid(std::string_view run) {
  if (run.empty()) return {};
  const std::wstring wide = WideFromUTF8(run);
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::string(run);
  std::wstring lower(static_cast<size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), lower.data(),
                  size, nullptr, nullptr, 0);
  return UTF8FromWide(lower);
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  // Valid runs go to the system; an invalid byte is kept untouched, as on every platform.
  std::string out;
  out.reserve(s.size());
  size_t runStart = 0, i = 0;
  while (i < s.size()) {
    const size_t n = validSequenceLength(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out += lowerValid(s.substr(runStart, i - runStart));
    out += s[i];
    ++i;
    runStart = i;
  }
  out += lowerValid(s.substr(runStart));
  return out;
}

}  // namespace connector
