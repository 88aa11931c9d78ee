#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/connector/fileutil.h"
#include "internal/connector/fileutil_tree.h"

namespace fs = std::filesystem;

namespace connector {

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

namespace {

// Windows keeps a program from pulling a file out from under another: a file that another program
// holds open without delete sharing (a virus scanner checking a freshly written program, a log
// viewer) cannot be renamed, replaced or deleted, and a program file that runs cannot be replaced or
// deleted (it may be renamed). POSIX lets all of that go through. The host's stand-ins, which the
// simulated Windows tools and the tests take: a held file carries an advisory lock (flock) of another
// open file; a running program file carries a shared record lock (an open-file-description lock)
// of the process that runs it. The operations below then fail as they would on Windows, so that
// the program's handling of such files runs on this host too.
enum class hold { none, open, image };

hold holdOn(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return hold::none;
  hold found = hold::none;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    found = hold::open;
  } else {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) found = hold::image;
  }
  ::close(fd);  // also drops the probe's own lock
  return found;
}

// The error a held file gives: EBUSY for an open hold, ETXTBSY ("text file busy") for a program
// that runs; 0 when nothing holds it.
int removalBlocked(const std::string& path) {
  switch (holdOn(path)) {
    case hold::open: return EBUSY;
    case hold::image: return ETXTBSY;
    case hold::none: break;
  }
  return 0;
}

// Deeper than anything of ours goes; stops a loop should one ever be made.
constexpr int kMaxRemoveDepth = 64;

// Removes everything inside the open folder dirFd (named dirPath, for the checks on held files),
// looking at and removing each entry relative to the folder's descriptor and never following a
// link: a link is removed itself, never what it leads to, and a folder swapped for a link between
// the look and the removal is not entered. Returns the first failure (an errno).
int removeContentsAt(int dirFd, const std::string& dirPath, int depth) {
  if (depth > kMaxRemoveDepth) return ELOOP;
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return errno;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listFd);
    return err;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  int first = 0;
  for (const auto& name : names) {
    const std::string path = dirPath + "/" + name;
    struct stat st{};
    int err = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (err == ENOENT) continue;
    if (err == 0 && S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        err = errno;
      } else {
        err = removeContentsAt(sub, path, depth + 1);
        ::close(sub);
      }
      if (err == 0 && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
    } else if (err == 0) {
      err = removalBlocked(path);
      if (err == 0 && ::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) err = errno;
    }
    if (first == 0) first = err;
  }
  return first;
}

// Removes what it can and returns the first failure (an errno), as the removal on Windows does.
int removeTree(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (const int blocked = removalBlocked(path); blocked != 0) return blocked;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int first = removeContentsAt(fd, path, 0);
  ::close(fd);
  if (first != 0) return first;
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  return (fs::path(a) / fs::path(b)).lexically_normal().string();
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return (fs::path(a) / fs::path(b) / fs::path(c)).lexically_normal().string();
}

std::string ParentDir(std::string_view path) { return fs::path(path).parent_path().string(); }

Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  const std::string parent = ParentDir(path);
  if (!parent.empty() && parent != path) {
    if (auto st2 = MkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", path, errno));
  }
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  // A running program may be renamed, but not replaced.
  int blocked = holdOn(from) == hold::open ? EBUSY : 0;
  if (blocked == 0) blocked = removalBlocked(to);
  if (blocked != 0) return Fail(Error(fmt::format("rename {} {}: {}", from, to, ErrnoText(blocked))));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, ErrnoText(err)),
                      err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (const int blocked = removalBlocked(path); blocked != 0) return Fail(ErrnoError("remove", path, blocked));
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
  return Ok();
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  if (const int err = removeTree(path); err != 0) return Fail(Error(fmt::format("remove {}: {}", path, ErrnoText(err))));
  return Ok();
}

namespace detail {
namespace {

// The accounts whose entries may stay in the install tree: the system's (root) and the one
// running this install.
std::string foreignOwner(uid_t owner) {
  if (owner == 0 || owner == ::geteuid()) return {};
  return fmt::format("it is owned by uid {}", owner);
}

}  // namespace

InstallEntry inspectInstallEntry(const std::string& path) {
  InstallEntry e;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      e.exists = true;
      e.foreign = "it cannot be looked at: " + ErrnoText(errno);
    }
    return e;
  }
  e.exists = true;
  e.link = S_ISLNK(st.st_mode);
  e.folder = S_ISDIR(st.st_mode);
  e.foreign = foreignOwner(st.st_uid);
  return e;
}

// Every folder has mode 0755 here; who else may read is a Windows matter.
Result<bool> createInstallFolder(const std::string& path, FolderAccess) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  if (errno == EEXIST) return false;
  return Fail(ErrnoError("mkdir", path, errno));
}

Result<bool> claimInstallFolder(const std::string& path, FolderAccess) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return false;
    return Fail(ErrnoError("open", path, errno));
  }
  File folder = File::Adopt(fd, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISDIR(st.st_mode) || !foreignOwner(st.st_uid).empty()) return false;
  if ((st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0) return Fail(ErrnoError("chmod", path, errno));
  if (auto closed = folder.Close(); !closed) return Fail(closed.error());
  return true;
}

Status renameEntry(const std::string& from, const std::string& to) {
  // The caller found the name free; a name taken meanwhile is not replaced (for folders rename()
  // would replace an empty one).
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) return Fail(ErrnoError("rename", to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, ErrnoText(errno))));
  }
  return Ok();
}

// Each file keeps the mode it was written with (agent.json 0600, logs 0644).
Status resetInstallEntry(const std::string&, FolderAccess, bool) { return Ok(); }

Result<std::vector<std::string>> listFolderNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;  // 0 at the end of the folder
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("read", path, err));
  return names;
}

}  // namespace detail

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  int oflags = O_CLOEXEC;
  if ((flags & kRead) && (flags & kWrite)) {
    oflags |= O_RDWR;
  } else if (flags & kWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kAppend) oflags |= O_APPEND;
  if (flags & kExclusive) oflags |= O_EXCL | O_NOFOLLOW;
  const int fd = ::open(path.c_str(), oflags, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

Status File::WriteAll(std::string_view bytes) {
  if (fd_ < 0) return Fail(ErrnoError("write", path_, EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> File::Read(char* buf, size_t size) {
  if (fd_ < 0) return Fail(ErrnoError("read", path_, EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path_, errno));
  }
}

Result<int64_t> File::Size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", path_, fd_ < 0 ? EBADF : errno));
  return static_cast<int64_t>(st.st_size);
}

Status File::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
  return Ok();
}

}  // namespace connector
