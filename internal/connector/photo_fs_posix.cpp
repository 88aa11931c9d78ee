// Patient photo files on a POSIX host. Windows drives and shares are mapped onto host folders by
// WINSIM_DRIVES ("c:=/srv/c;d:=/srv/d;\\nas\images=/srv/nas"); lookups ignore letter case the way
// Windows file systems do, and real host paths are mapped back into Windows paths for the second
// confinement check.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/connector/path_confine.h"
#include "internal/connector/photo_fs.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

struct mappedDrive {
  std::string key;      // "c:" or "\\server\share", lower-cased
  std::string windows;  // "C:" or "\\server\share" as written
  std::string host;     // the host folder, its real path when it has one
};

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool hasControlCharacter(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The real path of an existing entry, every link resolved (errno tells why not). The kernel's own
// name for what an open finds costs three calls however deep the path lies; realpath takes over
// where /proc cannot tell it.
std::optional<std::string> realPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  ::close(fd);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
    std::string real(buf, static_cast<size_t>(n));
    if (!real.ends_with(" (deleted)")) return real;
  }
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The drives of a WINSIM_DRIVES text, each host folder at its real path; `resolved` tells whether
// every host folder could be resolved.
std::vector<mappedDrive> parseDrives(const std::string& text, bool& resolved) {
  std::vector<mappedDrive> out;
  resolved = true;
  for (const std::string& entry : Split(text, ';')) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = TrimSpace(entry.substr(0, eq));
    std::string host = TrimSpace(entry.substr(eq + 1));
    if (host.empty()) continue;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    mappedDrive d;
    if (name.size() == 2 && isDriveLetter(name[0]) && name[1] == ':') {
      d.key = ToLowerASCII(name);
      d.windows = std::string(1, static_cast<char>(d.key[0] - 'a' + 'A')) + ":";
    } else if (name.size() > 2 && name.compare(0, 2, "\\\\") == 0) {
      std::vector<std::string> parts;
      for (const std::string& p : Split(name.substr(2), '\\')) {
        if (!p.empty()) parts.push_back(p);
      }
      if (parts.size() != 2) continue;
      d.key = "\\\\" + ToLowerUnicode(parts[0]) + "\\" + ToLowerUnicode(parts[1]);
      d.windows = "\\\\" + parts[0] + "\\" + parts[1];
    } else {
      continue;
    }
    auto real = realPath(host);
    resolved = resolved && real.has_value();
    d.host = real.value_or(host);
    out.push_back(std::move(d));
  }
  return out;
}

// A photo request looks up several paths; the drive map is made once for each value of the
// variable (while a host folder does not exist yet, it is made anew each time).
std::shared_ptr<const std::vector<mappedDrive>> driveMap() {
  static std::mutex mu;
  static std::string cachedText;
  static std::shared_ptr<const std::vector<mappedDrive>> cached;
  const char* env = std::getenv("WINSIM_DRIVES");
  const std::string text = env == nullptr ? "" : env;
  std::lock_guard lock(mu);
  if (cached && text == cachedText) return cached;
  bool resolved = false;
  auto drives = std::make_shared<const std::vector<mappedDrive>>(parseDrives(text, resolved));
  if (resolved) {
    cached = drives;
    cachedText = text;
  }
  return drives;
}

// The entry of dir whose name equals seg without regard to letter case; seg itself when it exists
// as written or nothing matches.
std::string matchName(const std::string& dir, const std::string& seg) {
  struct stat st{};
  if (::lstat((dir + "/" + seg).c_str(), &st) == 0) return seg;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return seg;
  const std::string folded = ToLowerUnicode(seg);
  std::string found = seg;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (ToLowerUnicode(name) == folded) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The host path of a valid Windows path, or nullopt when no mapped drive holds it. With ignoreCase
// every segment is looked up without regard to letter case.
std::optional<std::string> toHostPath(const WindowsPath& p, const std::vector<mappedDrive>& drives,
                                      bool ignoreCase) {
  std::string key;
  size_t first = 0;
  if (p.prefix == "\\\\") {
    if (p.folded.size() < 2) return std::nullopt;
    key = "\\\\" + p.folded[0] + "\\" + p.folded[1];
    first = 2;
  } else {
    key = p.prefix;
  }
  const mappedDrive* drive = nullptr;
  for (const mappedDrive& d : drives) {
    if (d.key == key) {
      drive = &d;
      break;
    }
  }
  if (drive == nullptr) return std::nullopt;
  std::string host = drive->host == "/" ? "" : drive->host;
  for (size_t i = first; i < p.segments.size(); ++i) {
    const std::string parent = host.empty() ? "/" : host;
    host += "/" + (ignoreCase ? matchName(parent, p.segments[i]) : p.segments[i]);
  }
  return host.empty() ? "/" : host;
}

// The Windows path of a real host path, or "" when it lies outside every mapped drive (or has a
// name no Windows path can hold). The innermost mapping wins when mappings nest.
std::string toWindowsPath(const std::string& real, const std::vector<mappedDrive>& drives) {
  const mappedDrive* best = nullptr;
  for (const mappedDrive& d : drives) {
    const std::string prefix = d.host == "/" ? "/" : d.host + "/";
    if (real != d.host && real.compare(0, prefix.size(), prefix) != 0) continue;
    if (best == nullptr || d.host.size() > best->host.size()) best = &d;
  }
  if (best == nullptr) return "";
  std::string out = best->windows;
  const std::string rest = real.size() > best->host.size() ? real.substr(best->host.size()) : "";
  for (const std::string& seg : Split(rest, '/')) {
    if (seg.empty()) continue;
    if (seg.find('\\') != std::string::npos) return "";
    out += "\\" + seg;
  }
  return out == best->windows ? out + "\\" : out;
}

Result<std::string> hostPathOf(std::string_view windowsPath, bool ignoreCase) {
  if (hasControlCharacter(windowsPath)) return Fail("no such file", ErrorKind::NotFound);
  const WindowsPath p = normalizeWindowsPath(windowsPath);
  if (!p.valid) return Fail("not an absolute Windows path");
  auto host = toHostPath(p, *driveMap(), ignoreCase);
  if (!host) return Fail("no mapped drive holds the path", ErrorKind::NotFound);
  return *host;
}

class fdGuard {
 public:
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens an absolute path in one call that fails on a link anywhere on it (openat2 with
// RESOLVE_NO_SYMLINKS): the descriptor, -1 with errno on failure, -2 where the system has no such
// call.
int openWithoutLinks(const std::string& path, int flags) {
#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Not there (an older kernel), or refused by a filter that does not know it.
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) return -2;
  return -1;
#else
  (void)path;
  (void)flags;
  return -2;
#endif
}

}  // namespace

Result<std::string> resolveWindowsPath(std::string_view path) {
  // Most requests name the entry with the letter case it has: looked up as written first, and only
  // then name by name without regard to case.
  auto host = hostPathOf(path, false);
  if (!host) return Fail(host.error());
  auto real = realPath(*host);
  int err = errno;
  if (!real && (err == ENOENT || err == ENOTDIR)) {
    auto folded = hostPathOf(path, true);
    if (!folded) return Fail(folded.error());
    if (*folded != *host) {
      real = realPath(*folded);
      err = errno;
    }
  }
  if (!real) return Fail(Error("resolve: " + ErrnoText(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  return toWindowsPath(*real, *driveMap());
}

Result<photoEntry> statResolvedPath(std::string_view resolvedPath) {
  auto host = hostPathOf(resolvedPath, false);
  if (!host) return Fail(host.error());
  struct stat st{};
  if (::lstat(host->c_str(), &st) != 0) return Fail("stat: " + ErrnoText(errno));
  return photoEntry{S_ISREG(st.st_mode) && st.st_nlink == 1, static_cast<int64_t>(st.st_size)};
}

Result<openedPhoto> openResolvedPhoto(std::string_view resolvedPath) {
  auto host = hostPathOf(resolvedPath, false);
  if (!host) return Fail(host.error());
  std::vector<std::string> parts;
  for (const std::string& p : Split(*host, '/')) {
    if (!p.empty()) parts.push_back(p);
  }
  if (parts.empty()) return Fail("open: not a file");

  // Refusing links everywhere on the path: it was resolved and checked already, so any link found
  // now was put there since. Non-blocking so that a pipe put in place does not hold the open;
  // cleared again below.
  constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  fdGuard file(openWithoutLinks(*host, kFileFlags));
  if (file.get() == -2) {
    // The system cannot refuse links in one call: walk down from the root one name at a time.
    fdGuard dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Fail("open: " + ErrnoText(errno));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return Fail("open: " + ErrnoText(errno));
      dir.reset(next);
    }
    file.reset(::openat(dir.get(), parts.back().c_str(), kFileFlags));
  }
  if (file.get() < 0) return Fail("open: " + ErrnoText(errno));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return Fail("stat: " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("open: not a regular file");
  // A hard link is the file under a second name that may lie anywhere on the volume (agent.json,
  // say); nothing on the path shows it, so a file with more than one name is not served.
  if (st.st_nlink != 1) return Fail("open: the file has more than one name");
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail("open: " + ErrnoText(errno));
  return openedPhoto{std::make_shared<File>(File::Adopt(file.release(), *host)), static_cast<int64_t>(st.st_size)};
}

std::optional<imagesFolderProblem> imagesFolderProblemFor(std::string_view imagesRoot) {
  const WindowsPath p = normalizeWindowsPath(imagesRoot);
  if (!p.valid || hasControlCharacter(imagesRoot)) return imagesFolderProblem{.reason = "not an absolute Windows path"};
  // A host that simulates no Windows machine has nothing to judge the folder by.
  if (std::getenv("WINSIM_DRIVES") == nullptr) return std::nullopt;
  const auto drives = driveMap();
  auto host = toHostPath(p, *drives, true);
  const bool share = p.prefix == "\\\\";
  if (!host) {
    // A drive letter WINSIM_DRIVES does not name is no drive of this computer for the service (a
    // drive mapped at a user's logon, say); a share it does not name is out of its reach.
    if (!share) return imagesFolderProblem{.drive = true, .reason = "no drive of this computer"};
    return imagesFolderProblem{.share = true, .reason = "the network path was not found"};
  }
  DIR* dir = ::opendir(host->c_str());
  if (dir == nullptr) {
    const int err = errno;
    return imagesFolderProblem{.share = share, .missing = err == ENOENT, .reason = ErrnoText(err)};
  }
  ::closedir(dir);
  return std::nullopt;
}

std::optional<std::string> registeredContentType(std::string_view) { return std::nullopt; }

}  // namespace connector
