#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "internal/connector/win_text.h"
#include "tests/support/tempdir.h"

namespace testsupport {

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate =
        base / ("elvo-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()) +
                "-" + std::to_string(attempt));
    if (::CreateDirectoryW(candidate.wstring().c_str(), nullptr)) {
      path_ = connector::UTF8FromWide(candidate.wstring());
      return;
    }
  }
  throw std::runtime_error("no temp folder could be created");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(connector::WideFromUTF8(path_)), ec);
}

}  // namespace testsupport
