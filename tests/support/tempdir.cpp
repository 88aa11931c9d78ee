/*
 * Makes a uniquely named folder with mkdtemp, throwing if that fails.
 */
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "elvo-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX inside pattern's buffer, so pattern then names the folder made.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal errors are swallowed so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
