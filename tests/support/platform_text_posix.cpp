/*
 * POSIX values for the platform text helpers: both missing-file and missing-folder give one text,
 * and modes exist.
 */
#include "tests/support/platform_text.h"

namespace testsupport {

std::string NoSuchFileText() { return "no such file or directory"; }
std::string NoSuchPathText() { return "no such file or directory"; }
std::string NotAFolderText() { return "not a directory"; }
bool HasPosixModes() { return true; }

}  // namespace testsupport
