#include "tests/support/file_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

FileHold::FileHold(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return;
  }
  handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
  ok_ = true;
}

FileHold::~FileHold() { Release(); }

void FileHold::Release() {
  if (handle_ != nullptr) ::close(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1));
  handle_ = nullptr;
}

}  // namespace testsupport
