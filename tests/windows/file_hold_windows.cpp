#include "tests/support/file_hold.h"

#include <windows.h>

#include "internal/connector/win_text.h"

namespace testsupport {

FileHold::FileHold(const std::string& path) {
  HANDLE h = ::CreateFileW(connector::WideFromUTF8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = h;
  ok_ = true;
}

FileHold::~FileHold() { Release(); }

void FileHold::Release() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

}  // namespace testsupport
