// Windows paths from outside: the images folder of a configuration update and the filePath of a
// photo request. Input: the root, a line feed, the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/connector/path_confine.h"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view root = input.substr(0, cut);
  const std::string_view target = cut == std::string_view::npos ? input : input.substr(cut + 1);

  const WindowsPath r = normalizeWindowsPath(root);
  const WindowsPath t = normalizeWindowsPath(target);
  if (r.valid != !r.prefix.empty()) std::abort();
  for (const auto* p : {&r, &t}) {
    if (!p->valid) continue;
    if (p->segments.size() != p->folded.size()) std::abort();
    for (const auto& seg : p->segments) {
      // A kept segment can never climb out or be empty: that is what confinement rests on.
      if (seg.empty() || seg == "." || seg == "..") std::abort();
      if (seg.find_first_of("\\/") != std::string::npos) std::abort();
    }
  }
  (void)maskPathForLog(target);

  auto sub = confinedSubPath(root, target);
  const bool under = isUnderImagesRoot(root, target);
  if (sub.has_value() != under) std::abort();
  if (sub) {
    // Strictly below the root: something is left, and it is made of the target's own segments.
    if (sub->empty() || !r.valid || !t.valid) std::abort();
    if (t.segments.size() <= r.segments.size()) std::abort();
    if (r.prefix != t.prefix) std::abort();
  }
  return 0;
}
