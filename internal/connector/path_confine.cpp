#include "internal/connector/path_confine.h"

#include <fmt/format.h>

#include "internal/connector/strings.h"

namespace connector {
namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Characters that Windows forbids in names or reads as something else (a colon starts an
// alternate data stream; "\\?\" long paths carry a question mark).
bool hasReservedCharacter(std::string_view segment) {
  return segment.find_first_of(":*?\"<>|") != std::string_view::npos;
}

// Windows drops trailing dots and spaces from names, so "a." and "a " would name "a".
bool endsInDotOrSpace(std::string_view segment) {
  return !segment.empty() && (segment.back() == '.' || segment.back() == ' ');
}

}  // namespace

WindowsPath normalizeWindowsPath(std::string_view path) {
  std::string text = TrimSpace(path);
  if (text.empty()) return {};
  for (char& c : text) {
    if (c == '/') c = '\\';
  }

  WindowsPath out;
  std::string_view rest;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
    out.prefix = "\\\\";
    rest = std::string_view(text).substr(2);
  } else if (text.size() >= 3 && isDriveLetter(text[0]) && text[1] == ':' && text[2] == '\\') {
    out.prefix = ToLowerASCII(text.substr(0, 2));
    rest = std::string_view(text).substr(2);
  } else {
    return {};  // relative, drive-relative ("C:x") or a bare drive ("C:")
  }

  for (const std::string& segment : Split(rest, '\\')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || hasReservedCharacter(segment) || endsInDotOrSpace(segment)) return {};
    out.segments.push_back(segment);
    out.folded.push_back(ToLowerUnicode(segment));
  }
  if (out.segments.empty()) return {};  // a drive root or "\\" alone names no folder
  out.valid = true;
  return out;
}

bool isImagesRootNotConfigured(const Error& err) {
  return err.message() == kImagesRootNotConfigured;
}

Result<std::string> confinedSubPath(std::string_view root, std::string_view target) {
  if (IsBlank(root)) return Fail(std::string(kImagesRootNotConfigured));
  const WindowsPath r = normalizeWindowsPath(root);
  if (!r.valid) return Fail(std::string(kImagesRootNotConfigured));
  const WindowsPath t = normalizeWindowsPath(target);
  if (!t.valid) return Fail(std::string(kPathNotValidImagePath));
  if (r.prefix != t.prefix) return Fail(std::string(kPathOutsideImagesRoot));
  // The root itself, or a folder above it, is never a file below it.
  if (t.folded.size() <= r.folded.size()) return Fail(std::string(kPathOutsideImagesRoot));
  // Segment by segment, so that "Images2" is not taken for being inside "Images".
  for (size_t i = 0; i < r.folded.size(); ++i) {
    if (r.folded[i] != t.folded[i]) return Fail(std::string(kPathOutsideImagesRoot));
  }
  const std::vector<std::string> below(t.segments.begin() + static_cast<std::ptrdiff_t>(r.segments.size()),
                                       t.segments.end());
  return Join(below, "\\");
}

bool isUnderImagesRoot(std::string_view root, std::string_view target) {
  return confinedSubPath(root, target).has_value();
}

std::string maskPathForLog(std::string_view path) {
  const WindowsPath p = normalizeWindowsPath(path);
  if (!p.valid) return "unparseable";
  return fmt::format("{} depth={}", p.prefix == "\\\\" ? "unc" : "drive", p.segments.size());
}

}  // namespace connector
