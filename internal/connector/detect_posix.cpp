#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/connector/detect.h"
#include "internal/connector/fileutil.h"

namespace connector {

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
  const int dirFd = ::dirfd(dir);
  std::vector<FolderEntry> entries;
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{name, FolderEntry::Kind::Other};
    struct stat st{};
    if (::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        entry.kind = FolderEntry::Kind::Folder;
      } else if (S_ISLNK(st.st_mode)) {
        // A link is never entered; a link to a file still names that file.
        struct stat target{};
        if (::fstatat(dirFd, ent->d_name, &target, 0) == 0) {
          entry.kind = S_ISDIR(target.st_mode) ? FolderEntry::Kind::FolderLink : FolderEntry::Kind::File;
        }
      } else {
        entry.kind = FolderEntry::Kind::File;
      }
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("read", path, err));
  return entries;
}

Result<bool> statFileExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return Fail(ErrnoError("stat", path, err));
  }
  return !S_ISDIR(st.st_mode);
}

std::vector<std::string> programFilesRoots() {
  std::vector<std::string> roots;
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) {
    if (auto value = lookupEnv(name)) roots.push_back(*value);
  }
  return roots;
}

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace connector
