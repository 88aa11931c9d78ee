#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/connector/error.h"

namespace connector {

// A streaming SHA-256 (OpenSSL EVP; BCrypt on Windows): feed chunks with Update as they arrive, then read the digest
// once as 64 lower-case hexadecimal characters.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  [[nodiscard]] Status Update(std::string_view chunk);
  // Ends the hash; later calls to Update or HexDigest fail.
  [[nodiscard]] Result<std::string> HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of a whole text, for small inputs and tests.
Result<std::string> Sha256Hex(std::string_view data);

// The digest of a file, read in chunks.
Result<std::string> FileSha256Hex(const std::string& path);

}  // namespace connector
