#include <windows.h>

#include <string>

#include "internal/connector/self_exe.h"
#include "internal/connector/win_text.h"

namespace connector {
Result<std::string> OwnExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Fail(Error(fmt::format("GetModuleFileName failed with error {}", ::GetLastError())));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return UTF8FromWide(buf);
    }
    buf.resize(buf.size() * 2);  // the path was cut: try again with more room
  }
}

unsigned ProgramFileMode() { return 0666; }

Result<ProgramFileRemoval> RemoveProgramFileLater(const std::string& path) {
  const std::wstring wide = WideFromUTF8(path);
  if (::DeleteFileW(wide.c_str())) return ProgramFileRemoval::Removed;
  // The program still runs from it: the session manager deletes it before anything can start it
  // again (administrators only, which the uninstall is).
  if (::MoveFileExW(wide.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return ProgramFileRemoval::AtRestart;
  const DWORD err = ::GetLastError();
  return Fail(Error(fmt::format("remove {}: {}", path, WindowsErrorText(err))));
}

}  // namespace connector
