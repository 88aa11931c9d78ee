#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/connector/fileutil.h"
#include "internal/connector/self_exe.h"

namespace connector {

Result<std::string> OwnExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // the path may have been cut: try again with more room
  }
}

unsigned ProgramFileMode() { return 0777; }

Result<ProgramFileRemoval> RemoveProgramFileLater(const std::string& path) {
  // The host has no removal at restart: a file the file layer refuses to delete (a stand-in hold
  // of a running program) stays, and the caller says so.
  if (auto st = RemoveFile(path); !st) return Fail(st.error());
  return ProgramFileRemoval::Removed;
}

}  // namespace connector
