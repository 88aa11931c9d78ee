#include <windows.h>

#include "internal/connector/win_text.h"
#include "tests/support/platform_text.h"

namespace testsupport {

std::string NoSuchFileText() { return connector::WindowsErrorText(ERROR_FILE_NOT_FOUND); }
std::string NoSuchPathText() { return connector::WindowsErrorText(ERROR_PATH_NOT_FOUND); }
std::string NotAFolderText() { return connector::WindowsErrorText(ERROR_DIRECTORY); }
bool HasPosixModes() { return false; }

}  // namespace testsupport
