// Patient photo files on a POSIX host. Windows drives and shares are mapped onto host folders by
// WINSIM_DRIVES ("c:=/srv/c;d:=/srv/d;\\nas\images=/srv/nas"); lookups ignore letter case the way
// Windows file systems do, and real host paths are mapped back into Windows paths for the second
// confinement check.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::vector<mappedDrive> driveMap() {
  std::vector<mappedDrive> out;
  const char* env = std::getenv("WINSIM_DRIVES");
  if (env == nullptr) return out;
  for (const std::string& entry : Split(env, ';')) {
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
    d.host = realPath(host).value_or(host);
    out.push_back(std::move(d));
  }
  return out;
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
  auto host = toHostPath(p, driveMap(), ignoreCase);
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

}  // namespace

Result<std::string> resolveWindowsPath(std::string_view path) {
  auto host = hostPathOf(path, true);
  if (!host) return Fail(host.error());
  auto real = realPath(*host);
  if (!real) return Fail(Error("resolve: " + ErrnoText(errno), errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  return toWindowsPath(*real, driveMap());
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

  // Walk down from the file-system root one name at a time, refusing links everywhere: the path
  // was resolved and checked already, so any link found now was put there since.
  fdGuard dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail("open: " + ErrnoText(errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail("open: " + ErrnoText(errno));
    dir.reset(next);
  }
  // Non-blocking so that a pipe put in place does not hold the open; cleared again below.
  fdGuard file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

std::optional<std::string> registeredContentType(std::string_view) { return std::nullopt; }

}  // namespace connector
