#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>

#include "internal/connector/detect.h"
#include "internal/connector/known_folder_windows.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

Error windowsError(std::string_view op, const std::string& path, DWORD code) {
  const std::string text = WindowsErrorText(code);
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(fmt::format("{} {}: {}", op, path, text), missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  std::wstring pattern = WideFromUTF8(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return Fail(windowsError("open", path, ::GetLastError()));
  std::vector<FolderEntry> entries;
  do {
    const std::string name = UTF8FromWide(data.cFileName);
    if (name == "." || name == "..") continue;
    FolderEntry entry{name, FolderEntry::Kind::File};
    const DWORD attrs = data.dwFileAttributes;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      // Junctions and folder symbolic links are reparse points; we never enter them.
      entry.kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? FolderEntry::Kind::FolderLink : FolderEntry::Kind::Folder;
    }
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Fail(windowsError("read", path, err));
  return entries;
}

Result<bool> statFileExists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(WideFromUTF8(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME) return false;
    return Fail(windowsError("GetFileAttributesEx", path, err));
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> programFilesRoots() {
  std::vector<std::string> roots;
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64}) {
    std::string path = KnownFolderPath(*id);
    if (!path.empty()) roots.push_back(std::move(path));
  }
  return roots;
}

std::optional<std::string> lookupEnv(const std::string& name) {
  const std::wstring wname = WideFromUTF8(name);
  // A variable set to the empty text also gives 0; only the error code tells it from an unset one.
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  // Up to the first NUL: a variable that grew between the two calls leaves only padding here.
  return UTF8FromWide(value.c_str());
}

}  // namespace connector
