#pragma once

#include <string>

namespace testsupport {

// The system's words for the errors tests provoke, as the program passes them on ("open X: <text>").
std::string NoSuchFileText();   // a missing file
std::string NoSuchPathText();   // a file in a missing folder
std::string NotAFolderText();   // a folder made where a file is

// Whether files carry POSIX permission bits that the program sets (not on Windows).
bool HasPosixModes();

}  // namespace testsupport
