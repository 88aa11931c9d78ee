// Patient photo files on Windows: links and junctions resolved by the file system itself
// (GetFinalPathNameByHandleW), files opened so that no link can redirect the read, and media types
// from the class registry.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "internal/connector/path_confine.h"
#include "internal/connector/photo_fs.h"
#include "internal/connector/strings.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

Error systemError(std::string_view op, DWORD code) {
  const std::string text = WindowsErrorText(code);
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH ||
                       code == ERROR_BAD_NET_NAME;
  return Error(fmt::format("{}: {}", op, text), missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

bool hasControlCharacter(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

class handleGuard {
 public:
  explicit handleGuard(HANDLE h) : h_(h) {}
  ~handleGuard() {
    if (valid()) ::CloseHandle(h_);
  }
  handleGuard(const handleGuard&) = delete;
  handleGuard& operator=(const handleGuard&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// The normalised path in the \\?\ form ("\\?\C:\Images\p.jpg", "\\?\UNC\server\share\p.jpg"),
// which turns off the Win32 name rewriting (device names such as NUL or COM1, "." and ".."
// steps, trailing dots and spaces). We open exactly the segments that were judged, never the raw
// request text.
Result<std::wstring> extendedPath(std::string_view path) {
  if (hasControlCharacter(path)) return Fail("no such file", ErrorKind::NotFound);
  const WindowsPath p = normalizeWindowsPath(path);
  if (!p.valid) return Fail("not an absolute Windows path");
  std::string text;
  if (p.prefix == "\\\\") {
    if (p.segments.size() < 2) return Fail("a share path needs a server and a share name");
    text = "\\\\?\\UNC\\" + Join(p.segments, "\\");
  } else {
    const char letter = static_cast<char>(p.prefix[0] - 'a' + 'A');
    text = "\\\\?\\" + std::string(1, letter) + ":\\" + Join(p.segments, "\\");
  }
  return WideFromUTF8(text);
}

// The path the file system reports for an open handle, without the \\?\ or \\?\UNC\ prefix.
Result<std::wstring> finalPathOf(HANDLE h) {
  DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD need = ::GetFinalPathNameByHandleW(h, nullptr, 0, flags);  // includes the terminator
  if (need == 0) {
    // Some network file systems cannot normalise a name; the name as opened is still the one the
    // server resolved, links and all.
    const DWORD code = ::GetLastError();
    if (code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_PARAMETER &&
        code != ERROR_INVALID_NAME) {
      return Fail(systemError("resolve", code));
    }
    flags = FILE_NAME_OPENED | VOLUME_NAME_DOS;
    need = ::GetFinalPathNameByHandleW(h, nullptr, 0, flags);
  }
  if (need == 0) return Fail(systemError("resolve", ::GetLastError()));
  std::wstring buf(need, L'\0');
  const DWORD got = ::GetFinalPathNameByHandleW(h, buf.data(), need, flags);
  if (got == 0) return Fail(systemError("resolve", ::GetLastError()));
  if (got >= need) return Fail("resolve: the path changed while it was read");
  buf.resize(got);
  static constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
  static constexpr std::wstring_view local = L"\\\\?\\";
  if (buf.compare(0, unc.size(), unc) == 0) return L"\\\\" + buf.substr(unc.size());
  if (buf.compare(0, local.size(), local) == 0) return buf.substr(local.size());
  return buf;
}

// Only name-surrogate reparse points (symbolic links, junctions) stand for another name. Files
// that are deduplicated, cloud placeholders or otherwise carry a reparse point of a storage filter
// are ordinary files with their own data.
bool isLinkReparsePoint(HANDLE h, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;  // unknown: a link
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

bool isPlainDiskFile(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return false;
  if (!::GetFileInformationByHandle(h, info)) return false;
  constexpr DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  if ((info->dwFileAttributes & notPlain) != 0 || isLinkReparsePoint(h, info->dwFileAttributes)) {
    return false;
  }
  // A hard link is the file under a second name that may lie anywhere on the volume (agent.json,
  // say); nothing on the path shows it, so a file with more than one name is not plain. (File
  // systems without hard links report one.)
  return info->nNumberOfLinks <= 1;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<std::string> resolveWindowsPath(std::string_view path) {
  auto wide = extendedPath(path);
  if (!wide) return Fail(wide.error());
  // Backup semantics so that folders (the images root) open too; links and junctions are followed.
  handleGuard h(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(systemError("resolve", ::GetLastError()));
  auto finalPath = finalPathOf(h.get());
  if (!finalPath) return Fail(finalPath.error());
  return UTF8FromWide(*finalPath);
}

Result<photoEntry> statResolvedPath(std::string_view resolvedPath) {
  auto wide = extendedPath(resolvedPath);
  if (!wide) return Fail(wide.error());
  // A final link is looked at itself, not followed.
  handleGuard h(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return Fail(systemError("stat", ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = isPlainDiskFile(h.get(), &info);
  const int64_t size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return photoEntry{plain, plain ? size : 0};
}

Result<openedPhoto> openResolvedPhoto(std::string_view resolvedPath) {
  auto wide = extendedPath(resolvedPath);
  if (!wide) return Fail(wide.error());
  // FILE_FLAG_OPEN_REPARSE_POINT keeps a link in the last place from being followed; a junction
  // swapped in further up shows in the handle's final path, which must still be the checked one.
  // Full sharing: the practice software may be writing, renaming or removing its photos while we
  // send one, and must never fail because of us.
  handleGuard h(::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) return Fail(systemError("open", ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!isPlainDiskFile(h.get(), &info)) return Fail("open: not a regular file");
  auto finalPath = finalPathOf(h.get());
  if (!finalPath) return Fail(finalPath.error());
  const std::wstring checked = WideFromUTF8(resolvedPath);
  if (::CompareStringOrdinal(finalPath->c_str(), static_cast<int>(finalPath->size()), checked.c_str(),
                             static_cast<int>(checked.size()), TRUE) != CSTR_EQUAL) {
    return Fail("open: the file moved since it was checked");
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return Fail(systemError("stat", ::GetLastError()));
  // The C runtime descriptor owns the handle from here on.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return Fail("open: no descriptor for the file");
  h.release();
  return openedPhoto{std::make_shared<File>(File::Adopt(fd, std::string(resolvedPath))),
                     static_cast<int64_t>(size.QuadPart)};
}

std::optional<imagesFolderProblem> imagesFolderProblemFor(std::string_view imagesRoot) {
  const WindowsPath p = normalizeWindowsPath(imagesRoot);
  if (!p.valid) return imagesFolderProblem{.reason = "not an absolute Windows path"};
  if (p.prefix != "\\\\") {
    const wchar_t root[] = {static_cast<wchar_t>(p.prefix[0] - 'a' + 'A'), L':', L'\\', L'\0'};
    switch (::GetDriveTypeW(root)) {
      case DRIVE_FIXED:
      case DRIVE_RAMDISK: break;
      case DRIVE_REMOTE: return imagesFolderProblem{.drive = true, .reason = "a network drive"};
      case DRIVE_REMOVABLE: return imagesFolderProblem{.drive = true, .reason = "a removable drive"};
      case DRIVE_CDROM: return imagesFolderProblem{.drive = true, .reason = "a CD or DVD drive"};
      default: return imagesFolderProblem{.drive = true, .reason = "no drive of this computer"};
    }
  }
  const bool share = p.prefix == "\\\\";
  auto wide = extendedPath(imagesRoot);
  if (!wide) return imagesFolderProblem{.share = share, .reason = wide.error().message()};
  handleGuard h(::CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    return imagesFolderProblem{.share = share,
                               .missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND,
                               .reason = WindowsErrorText(err)};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return imagesFolderProblem{.share = share, .reason = WindowsErrorText(::GetLastError())};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return imagesFolderProblem{.share = share, .reason = "not a folder"};
  }
  return std::nullopt;
}

std::optional<std::string> registeredContentType(std::string_view ext) {
  const std::wstring key = WideFromUTF8(ext);
  if (key.empty()) return std::nullopt;
  DWORD bytes = 0;
  if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes == 0) {
    return std::nullopt;
  }
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, buf.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  const std::string type = TrimSpace(UTF8FromWide(buf));
  if (type.empty()) return std::nullopt;
  return type;
}

}  // namespace connector
