#pragma once

// The system's folders (Program Files, ProgramData) as the machine's own settings name them, not
// as the environment does: an elevated program inherits the environment of the user who started
// it, and any user may set %PROGRAMDATA% or %ProgramFiles% to a folder of their own.

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "internal/connector/win_text.h"

namespace connector {

// The folder's path in UTF-8; empty when the system does not know it.
inline std::string KnownFolderPath(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    out = UTF8FromWide(path);
  }
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace connector
