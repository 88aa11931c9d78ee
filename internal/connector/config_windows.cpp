#include <windows.h>

#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

Error windowsError(std::string_view op, std::string_view path, DWORD code) {
  return Error(fmt::format("{} {}: {}", op, path, WindowsErrorText(code)),
               code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound
                                                                            : ErrorKind::Generic);
}

}  // namespace

Status writeFileFlushed(const std::string& path, std::string_view bytes, unsigned mode) {
  // A stale file (or a link planted at the name) is removed first, so the owner-only file that
  // WriteFile creates is new and never writes through to a link's target.
  if (auto st = RemoveFile(path); !st && st.error().kind() != ErrorKind::NotFound) return st;
  if (auto st = WriteFile(path, bytes, mode); !st) return st;
  // On disk before the rename makes it the real file, or a power cut can leave an empty one.
  const std::wstring wide = WideFromUTF8(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(windowsError("open", path, ::GetLastError()));
  const BOOL flushed = ::FlushFileBuffers(h);
  const DWORD err = flushed ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(h);
  if (!flushed) return Fail(windowsError("sync", path, err));
  return Ok();
}

Status renameFlushed(const std::string& from, const std::string& to) {
  // Write-through: the call returns once the rename is on disk, so it survives a power cut.
  const std::wstring wfrom = WideFromUTF8(from);
  const std::wstring wto = WideFromUTF8(to);
  if (!::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, WindowsErrorText(err)),
                      err == ERROR_FILE_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::Generic));
  }
  return Ok();
}

}  // namespace connector
