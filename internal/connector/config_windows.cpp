#include <windows.h>
#include <io.h>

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
  // A stale file (or a link planted at the name) is removed first and the file is made new, so it
  // never writes through to a link's target and no handle to an older file reaches these bytes.
  // An owner-only mode gives it the administrators-only access list in the creating call itself.
  if (auto st = RemoveFile(path); !st && st.error().kind() != ErrorKind::NotFound) return st;
  auto file = File::Open(path, File::kWrite | File::kCreate | File::kExclusive, mode);
  if (!file) return Fail(file.error());
  if (auto st = file->WriteAll(bytes); !st) return st;
  // On disk before the rename makes it the real file, or a power cut can leave an empty one.
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(file->NativeHandle())))) {
    return Fail(windowsError("sync", path, ::GetLastError()));
  }
  return file->Close();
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
