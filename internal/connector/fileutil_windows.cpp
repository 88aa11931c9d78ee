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
#include <optional>
#include <vector>

#include "internal/connector/fileutil.h"
#include "internal/connector/fileutil_tree.h"
#include "internal/connector/security_descriptor_windows.h"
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

// ---- access rights ---------------------------------------------------------------------------

// Access rights by security descriptor text. Folders of the install tree are owned by the
// administrators and protected (nothing inherited from C:\ProgramData, where ordinary users may
// create folders): SYSTEM and Administrators full control, Users read and execute where they may
// look (the root, bin, logs) and nothing at all on config. Owner-only files (agent.json holds the
// management token): SYSTEM and Administrators only.
constexpr const wchar_t* kUsersReadFolderSDDL = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr const wchar_t* kAdminsOnlyFolderSDDL = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* kOwnerOnlySDDL = L"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)";
// What an entry below such a folder inherits from it, written out: the ACEs carry the inherited
// flag, so the entry's list is the folder's again and nothing of its own.
constexpr const wchar_t* kUsersReadInheritedFolderSDDL =
    L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)";
constexpr const wchar_t* kUsersReadInheritedFileSDDL = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
constexpr const wchar_t* kAdminsOnlyInheritedFolderSDDL = L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)";
constexpr const wchar_t* kAdminsOnlyInheritedFileSDDL = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";
constexpr const wchar_t* kTrustedInstallerSID = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

class uniqueHandle {
 public:
  explicit uniqueHandle(HANDLE h) : h_(h) {}
  uniqueHandle(const uniqueHandle&) = delete;
  uniqueHandle& operator=(const uniqueHandle&) = delete;
  ~uniqueHandle() {
    if (valid()) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Applies the protected access list of the descriptor text to an open file.
Status applyProtectedDacl(HANDLE h, const std::string& path, const wchar_t* sddl) {
  SecurityDescriptor sd(sddl);
  if (sd.get() == nullptr) return Fail(winError("set access rights of", path, sd.error()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  constexpr SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(winError("set access rights of", path, rc));
  return Ok();
}

// The account this program runs as (the administrator who runs the install, or SYSTEM).
const std::vector<BYTE>& ownAccountSid() {
  static const std::vector<BYTE> sid = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      out.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

// Why an owner may not keep its entry in the install tree; empty for the system, the
// administrators, TrustedInstaller and the account running this.
std::string foreignOwner(PSID owner) {
  if (owner == nullptr || !::IsValidSid(owner)) return "it has no owner";
  if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return {};
  PSID trustedInstaller = nullptr;
  if (::ConvertStringSidToSidW(kTrustedInstallerSID, &trustedInstaller)) {
    const bool same = ::EqualSid(owner, trustedInstaller) != FALSE;
    ::LocalFree(trustedInstaller);
    if (same) return {};
  }
  const auto& own = ownAccountSid();
  if (!own.empty() && ::EqualSid(owner, const_cast<BYTE*>(own.data()))) return {};
  LPWSTR text = nullptr;
  std::string name = "another account";
  if (::ConvertSidToStringSidW(owner, &text)) {
    name = UTF8FromWide(text);
    ::LocalFree(text);
  }
  return "it is owned by " + name;
}

// The owner of an open entry, judged; an unreadable owner is not trusted either.
std::string foreignOwnerOf(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "its owner cannot be read: " + WindowsErrorText(rc);
  std::string why = foreignOwner(owner);
  ::LocalFree(sd);
  return why;
}

// Opens the entry itself, never what a link or junction points to.
HANDLE openEntry(const std::string& path, DWORD access) {
  return ::CreateFileW(longPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The entry's attributes through its handle and by its name: some file systems report a link
// only one way.
DWORD entryAttributes(HANDLE h, const std::string& path) {
  DWORD attrs = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info)) attrs = info.dwFileAttributes;
  const DWORD byName = attributesOf(path);
  if (byName != INVALID_FILE_ATTRIBUTES) attrs |= byName & FILE_ATTRIBUTE_REPARSE_POINT;
  return attrs;
}

// Sets owner and access list of an open entry exactly as given: the low-level call, because the
// high-level ones also rewrite everything below a folder, following whatever is there, while the
// install walks that tree itself and never through a link. Without administrator rights the
// administrators cannot be made the owner; the entry then keeps its owner, which was judged
// trusted already.
Status setEntrySecurity(HANDLE h, const std::string& path, const wchar_t* sddl, SECURITY_INFORMATION protection) {
  SecurityDescriptor sd(sddl);
  if (sd.get() == nullptr) return Fail(winError("set access rights of", path, sd.error()));
  if (::SetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | protection, sd.get())) {
    return Ok();
  }
  DWORD code = ::GetLastError();
  if (code == ERROR_INVALID_OWNER &&
      ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | protection, sd.get())) {
    return Ok();
  }
  if (code == ERROR_INVALID_OWNER) code = ::GetLastError();
  return Fail(winError("set access rights of", path, code));
}

}  // namespace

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

// ---- the install tree ------------------------------------------------------------------------

namespace detail {

InstallEntry inspectInstallEntry(const std::string& path) {
  InstallEntry e;
  if (path.empty()) return e;
  uniqueHandle h(openEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!h.valid()) {
    const DWORD code = ::GetLastError();
    if (isNotFoundCode(code)) return e;
    // Something is there that will not even show its owner (its owner may have locked us out).
    e.exists = true;
    e.folder = (attributesOf(path) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.foreign = "its owner cannot be read: " + WindowsErrorText(code);
    return e;
  }
  e.exists = true;
  const DWORD attrs = entryAttributes(h.get(), path);
  e.folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  e.link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  e.foreign = foreignOwnerOf(h.get());
  return e;
}

Result<bool> createInstallFolder(const std::string& path, FolderAccess access) {
  const wchar_t* sddl = access == FolderAccess::AdminsOnly ? kAdminsOnlyFolderSDDL : kUsersReadFolderSDDL;
  SecurityDescriptor sd(sddl);
  if (sd.get() == nullptr) return Fail(winError("mkdir", path, sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  const std::wstring wide = longPath(path);
  if (::CreateDirectoryW(wide.c_str(), &sa)) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_INVALID_OWNER) {
    // Without administrator rights the administrators cannot be made the owner: the folder is then
    // this account's own, the one account besides them the install trusts. Its list is the same.
    SecurityDescriptor dacl(sddl + 4);  // the text without "O:BA"
    if (dacl.get() == nullptr) return Fail(winError("mkdir", path, dacl.error()));
    sa.lpSecurityDescriptor = dacl.get();
    if (::CreateDirectoryW(wide.c_str(), &sa)) return true;
    code = ::GetLastError();
  }
  if (code == ERROR_ALREADY_EXISTS) return false;
  return Fail(winError("mkdir", path, code));
}

Result<bool> claimInstallFolder(const std::string& path, FolderAccess access) {
  uniqueHandle h(openEntry(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES));
  if (!h.valid()) {
    const DWORD code = ::GetLastError();
    if (isNotFoundCode(code)) return false;  // gone meanwhile: look again
    // A folder of a trusted owner that we may not change: this run lacks the rights for it (not
    // elevated), which moving it aside would not mend.
    return Fail(winError("open", path, code));
  }
  // Judged again on the handle that is changed, so nothing swapped in after the first look is claimed.
  const DWORD attrs = entryAttributes(h.get(), path);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  if (!foreignOwnerOf(h.get()).empty()) return false;
  const wchar_t* sddl = access == FolderAccess::AdminsOnly ? kAdminsOnlyFolderSDDL : kUsersReadFolderSDDL;
  if (auto st = setEntrySecurity(h.get(), path, sddl, PROTECTED_DACL_SECURITY_INFORMATION); !st) {
    return Fail(st.error());
  }
  return true;
}

Status resetInstallEntry(const std::string& path, FolderAccess inherited, bool folder) {
  uniqueHandle h(openEntry(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER));
  if (!h.valid()) return Fail(winError("open", path, ::GetLastError()));
  const wchar_t* sddl = inherited == FolderAccess::AdminsOnly
                            ? (folder ? kAdminsOnlyInheritedFolderSDDL : kAdminsOnlyInheritedFileSDDL)
                            : (folder ? kUsersReadInheritedFolderSDDL : kUsersReadInheritedFileSDDL);
  return setEntrySecurity(h.get(), path, sddl, UNPROTECTED_DACL_SECURITY_INFORMATION);
}

Status renameEntry(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING: a name taken meanwhile is an error, never replaced (and the
  // flag is not for folders). The entry itself moves: a junction stays a junction.
  if (!::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, WindowsErrorText(::GetLastError()))));
  }
  return Ok();
}

Result<std::vector<std::string>> listFolderNames(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW((longPath(path, true) + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return Fail(winError("open", path, ::GetLastError()));
  do {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(UTF8FromWide(name));
  } while (::FindNextFileW(find, &entry));
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return Fail(winError("read", path, code));
  return names;
}

}  // namespace detail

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
  // A file the caller wants for the owner alone is created with the administrators-only access
  // list in the creating call: a handle opened a moment later with the folder's inherited access
  // could otherwise keep reading what is written.
  const bool ownerOnly = (flags & kCreate) && (mode & 077) == 0;
  if (ownerOnly) access |= WRITE_DAC | READ_CONTROL;
  if (!(flags & (kWrite | kAppend))) crtFlags |= _O_RDONLY;
  else if (flags & kRead) crtFlags |= _O_RDWR;
  else crtFlags |= _O_WRONLY;

  DWORD disposition = OPEN_EXISTING;
  if ((flags & kCreate) && (flags & kExclusive)) disposition = CREATE_NEW;
  else if ((flags & kCreate) && (flags & kTruncate)) disposition = CREATE_ALWAYS;
  else if (flags & kCreate) disposition = OPEN_ALWAYS;
  else if (flags & kTruncate) disposition = TRUNCATE_EXISTING;

  std::optional<SecurityDescriptor> ownerOnlySD;
  SECURITY_ATTRIBUTES ownerOnlySA{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (ownerOnly) {
    ownerOnlySD.emplace(kOwnerOnlySDDL);
    if (ownerOnlySD->get() == nullptr) return Fail(winError("open", path, ownerOnlySD->error()));
    ownerOnlySA.lpSecurityDescriptor = ownerOnlySD->get();
  }
  // Delete sharing lets the log rotate (rename) while someone reads it, and lets a file we hold be
  // replaced by a rename; read and write sharing keep readers and writers independent.
  HANDLE h = ::CreateFileW(longPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           ownerOnly ? &ownerOnlySA : nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, ::GetLastError()));
  const bool existed = disposition != CREATE_NEW && ::GetLastError() == ERROR_ALREADY_EXISTS;
  // An existing file opened for creation keeps its own list, which the creating call leaves alone:
  // it gets the owner-only one before a byte is written to it.
  if (ownerOnly && existed) {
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
