#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"

namespace connector {

Status writeFileFlushed(const std::string& path, std::string_view bytes, unsigned mode) {
  // Whatever stands at the name (a stale file of another mode, or a link planted there) goes
  // first, and the new file is created fresh without following links: a leftover never lends its
  // mode or its target to the file we write.
  // (Failing that, the error reads like the open it is part of: "open <path>: is a directory".)
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("open", path, errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  File file = File::Adopt(fd, path);
  if (auto st = file.WriteAll(bytes); !st) return st;
  // On disk before the rename makes it the real file, or a power cut can leave an empty one.
  if (::fsync(fd) != 0) return Fail(ErrnoError("sync", path, errno));
  return file.Close();
}

Status renameFlushed(const std::string& from, const std::string& to) {
  if (auto st = RenameFile(from, to); !st) return st;
  // The rename itself lives in the folder: flushed, it survives a power cut.
  const std::string dir = ParentDir(to).empty() ? std::string(".") : ParentDir(to);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  File folder = File::Adopt(fd, dir);
  // Some file systems cannot flush a folder at all; they say so with EINVAL.
  if (::fsync(fd) != 0 && errno != EINVAL) return Fail(ErrnoError("sync", dir, errno));
  return folder.Close();
}

}  // namespace connector
