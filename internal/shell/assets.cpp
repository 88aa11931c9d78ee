/*
 * Finds embedded page assets by exact path and picks the Content-Type that serving one should
 * carry, judged from the extension of the path's last segment.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/shell/shell.h"

namespace shell {

// Linear scan comparing whole paths exactly and case-sensitively; the result points into the
// caller's span, so it is valid only while that storage lives, and it is nullptr when no entry
// matches.
const Asset* FindAsset(std::span<const Asset> assets, std::string_view path) {
  auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

std::string_view ContentTypeFor(std::string_view path) {
  // What a built front end contains; module scripts and style sheets are refused by the browser
  // unless their type is right.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  // Only the last segment is examined, so a dot in a directory such as "v1.2/readme" yields no
  // extension: the name is "readme" and the answer is application/octet-stream.
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Lowercased so "Logo.PNG" matches "png"; a name ending in a dot gives an empty extension, which
  // no entry has, so it falls through to the default.
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
