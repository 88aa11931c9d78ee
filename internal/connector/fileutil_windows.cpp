// The file layer on Windows: wide-character calls with long-path support, files opened with full
// sharing (a reader of the daemon log must never stop the log from rotating), and renames that
// replace their target and reach the disk before they report success.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/connector/fileutil.h"
#include "internal/connector/win_text.h"

namespace fs = std::filesystem;

namespace connector {
namespace {

bool isNotFoundCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

Error winError(std::string_view op, std::string_view path, DWORD code) {
  return Error(fmt::format("{} {}: {}", op, path, WindowsErrorText(code)),
               isNotFoundCode(code) ? ErrorKind::NotFound : ErrorKind::Generic);
}

// The form of a path that the wide calls accept beyond MAX_PATH: absolute, back-slashed and with
// the \\?\ prefix (\\?\UNC\ for shares). Short paths stay as they are, so error texts and relative
// paths look the way the caller wrote them.
std::wstring longPath(const std::string& path, bool always = false) {
  std::wstring w = WideFromUTF8(path);
  if ((w.size() < 240 && !always) || w.starts_with(L"\\\\?\\")) return w;
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(w), ec);
  if (ec) return w;
  std::wstring full = abs.lexically_normal().wstring();
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

DWORD attributesOf(const std::string& path) {
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(longPath(path).c_str());
}

// Access rights by security descriptor text. The install root: SYSTEM and Administrators full
// control, Users read and execute, nothing inherited from C:\ProgramData (where ordinary users may
// create files). Owner-only files (agent.json holds the management token): SYSTEM and
// Administrators only.
constexpr const wchar_t* kInstallRootSDDL = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr const wchar_t* kOwnerOnlySDDL = L"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)";

// Applies the protected access list of the descriptor text to an open handle or a named path.
Status applyProtectedDacl(HANDLE h, const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(winError("set access rights of", path, ::GetLastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  constexpr SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  DWORD rc = 0;
  if (h != nullptr) {
    rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  } else {
    std::wstring w = longPath(path);
    rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  }
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Fail(winError("set access rights of", path, rc));
  return Ok();
}

}  // namespace

Status ProtectInstallRoot(const std::string& root) { return applyProtectedDacl(nullptr, root, kInstallRootSDDL); }

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  return UTF8FromWide((fs::path(WideFromUTF8(a)) / fs::path(WideFromUTF8(b))).lexically_normal().wstring());
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::string ParentDir(std::string_view path) {
  return UTF8FromWide(fs::path(WideFromUTF8(path)).parent_path().wstring());
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  const DWORD attrs = attributesOf(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Fail(winError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string parent = ParentDir(path);
  if (!parent.empty() && parent != path) {
    if (auto st = MkdirAll(parent, mode); !st) return st;
  }
  if (!::CreateDirectoryW(longPath(path).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return Fail(winError("mkdir", path, code));
  }
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  // A plain rename refuses an existing target on Windows; every save after the first replaces one.
  if (!::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, WindowsErrorText(code)),
                      isNotFoundCode(code) ? ErrorKind::NotFound : ErrorKind::Generic));
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(longPath(path).c_str())) return Fail(winError("remove", path, ::GetLastError()));
  return Ok();
}

namespace {

// Removes a tree by its \\?\ path; a link or junction is removed itself, never what it points to.
DWORD removeTree(const std::wstring& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    return isNotFoundCode(code) ? NO_ERROR : code;
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ::DeleteFileW(p.c_str()) ? NO_ERROR : ::GetLastError();
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileW((p + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      DWORD first = NO_ERROR;
      do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD code = removeTree(p + L"\\" + entry.cFileName);
        if (first == NO_ERROR) first = code;
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
      if (first != NO_ERROR) return first;
    }
  }
  return ::RemoveDirectoryW(p.c_str()) ? NO_ERROR : ::GetLastError();
}

}  // namespace

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  // Always the long form: a short folder can hold entries whose full paths are long.
  if (const DWORD code = removeTree(longPath(path, true)); code != NO_ERROR) {
    return Fail(Error(fmt::format("remove {}: {}", path, WindowsErrorText(code))));
  }
  return Ok();
}

bool FileExists(const std::string& path) {
  const DWORD attrs = attributesOf(path);
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirExists(const std::string& path) {
  const DWORD attrs = attributesOf(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  DWORD access = 0;
  int crtFlags = _O_BINARY | _O_NOINHERIT;
  if (flags & kRead) access |= GENERIC_READ;
  if (flags & kAppend) {
    // Append-only access makes every write land at the end, even past another writer's.
    access |= FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    crtFlags |= _O_APPEND;
  } else if (flags & kWrite) {
    access |= GENERIC_WRITE;
  }
  if ((flags & kCreate) && (mode & 077) == 0) access |= WRITE_DAC | READ_CONTROL;
  if (!(flags & (kWrite | kAppend))) crtFlags |= _O_RDONLY;
  else if (flags & kRead) crtFlags |= _O_RDWR;
  else crtFlags |= _O_WRONLY;

  DWORD disposition = OPEN_EXISTING;
  if ((flags & kCreate) && (flags & kTruncate)) disposition = CREATE_ALWAYS;
  else if (flags & kCreate) disposition = OPEN_ALWAYS;
  else if (flags & kTruncate) disposition = TRUNCATE_EXISTING;

  // Delete sharing lets the log rotate (rename) while someone reads it, and lets a file we hold be
  // replaced by a rename; read and write sharing keep readers and writers independent.
  HANDLE h = ::CreateFileW(longPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, ::GetLastError()));
  // A file the caller wants for the owner alone gets the administrators-only access list before
  // a byte is written to it.
  if ((flags & kCreate) && (mode & 077) == 0) {
    if (auto st = applyProtectedDacl(h, path, kOwnerOnlySDDL); !st) {
      ::CloseHandle(h);
      return Fail(st.error());
    }
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(ErrnoError("open", path, EMFILE));
  }
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

Status File::WriteAll(std::string_view bytes) {
  if (fd_ < 0) return Fail(ErrnoError("write", path_, EBADF));
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return Fail(winError("write", path_, ::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return Ok();
}

Result<size_t> File::Read(char* buf, size_t size) {
  if (fd_ < 0) return Fail(ErrnoError("read", path_, EBADF));
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(winError("read", path_, code));
  }
  return static_cast<size_t>(got);
}

Result<int64_t> File::Size() const {
  if (fd_ < 0) return Fail(ErrnoError("stat", path_, EBADF));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), &size)) {
    return Fail(winError("stat", path_, ::GetLastError()));
  }
  return static_cast<int64_t>(size.QuadPart);
}

Status File::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::_close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
  return Ok();
}

}  // namespace connector
