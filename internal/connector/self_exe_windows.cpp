#include <windows.h>

#include <string>

#include "internal/connector/self_exe.h"

namespace connector {
namespace {

std::string utf8FromWide(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

}  // namespace

Result<std::string> OwnExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Fail(Error(fmt::format("GetModuleFileName failed with error {}", ::GetLastError())));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return utf8FromWide(buf);
    }
    buf.resize(buf.size() * 2);  // the path was cut: try again with more room
  }
}

unsigned ProgramFileMode() { return 0666; }

}  // namespace connector
