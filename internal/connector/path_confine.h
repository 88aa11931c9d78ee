#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/error.h"

namespace connector {

// A Windows path from outside, judged by text alone (the file system is never touched).
struct WindowsPath {
  std::string prefix;                   // "\\" for UNC, else the lower-cased drive and colon ("d:")
  std::vector<std::string> folded;      // the name segments, lower-cased
  std::vector<std::string> segments;    // the name segments as written
  bool valid = false;                   // false: not an acceptable absolute path; the rest is empty
};

// Accepts absolute drive-letter (C:\...) and UNC (\\server\share\...) paths that name at least one
// folder, with no ".." segment, no character Windows reinterprets (: * ? " < > |) and no segment
// ending in a dot or a space. Slashes count as backslashes; empty and "." segments are skipped.
WindowsPath normalizeWindowsPath(std::string_view path);

// The three ways confinement fails. Callers tell the first apart (isImagesRootNotConfigured).
inline constexpr std::string_view kImagesRootNotConfigured = "images root not configured";
inline constexpr std::string_view kPathNotValidImagePath = "path is not a structurally valid image path";
inline constexpr std::string_view kPathOutsideImagesRoot = "path is outside the images root";

bool isImagesRootNotConfigured(const Error& err);

// The part of target strictly below root (its segments as written, joined by backslashes), or one
// of the three errors above. Segments compare without regard to letter case.
Result<std::string> confinedSubPath(std::string_view root, std::string_view target);

bool isUnderImagesRoot(std::string_view root, std::string_view target);

// "unparseable", or the kind and depth ("drive depth=4", "unc depth=4"): never a name.
std::string maskPathForLog(std::string_view path);

}  // namespace connector
