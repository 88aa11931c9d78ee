/*
 * Reads a file's bytes untranslated (binary mode); an unopenable file yields an empty string.
 */
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"

namespace testsupport {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
