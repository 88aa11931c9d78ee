#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/trusted_path.h"

namespace connector {
namespace {

std::string untrustedOwner(const struct stat& st) {
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return {};
  return fmt::format("it is owned by uid {}", st.st_uid);
}

}  // namespace

Status CheckAdminOnlyPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return Failf("{} is a link", path);
  if (auto why = untrustedOwner(st); !why.empty()) return Failf("{}: {}", path, why);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Failf("{} can be changed by users other than its owner", path);

  // Its folder: nobody else may add to it (a library beside the program is loaded with it).
  std::string folder = ParentDir(path);
  bool own = true;
  for (;;) {
    if (folder.empty()) break;
    if (::stat(folder.c_str(), &st) != 0) return Fail(ErrnoError("stat", folder, errno));
    if (auto why = untrustedOwner(st); !why.empty()) return Failf("{}: {}", folder, why);
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Above it, a folder where others may only add entries of their own (the sticky bit) is fine.
    if (othersWrite && (own || !(st.st_mode & S_ISVTX))) {
      return Failf("{} can be changed by users other than its owner", folder);
    }
    own = false;
    const std::string parent = ParentDir(folder);
    if (parent == folder) break;
    folder = parent;
  }
  return Ok();
}

}  // namespace connector
