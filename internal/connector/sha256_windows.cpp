// SHA-256 from the system's own cryptography (BCrypt), so the Windows program carries no crypto
// library of its own.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"

namespace connector {

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~Impl() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

namespace {

// One provider for the whole process: opening it is the expensive part, and it is safe to share
// between threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return provider;
}

}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE provider = sha256Provider();
  impl_->ok = provider != nullptr &&
              BCRYPT_SUCCESS(::BCryptCreateHash(provider, &impl_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

Status Sha256::Update(std::string_view chunk) {
  if (!impl_->ok) return Fail("sha256: hash is not usable");
  while (!chunk.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(chunk.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(chunk.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(impl_->hash, data, n, 0))) {
      impl_->ok = false;
      return Fail("sha256: update failed");
    }
    chunk.remove_prefix(n);
  }
  return Ok();
}

Result<std::string> Sha256::HexDigest() {
  if (!impl_->ok) return Fail("sha256: hash is not usable");
  impl_->ok = false;
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash, digest, sizeof digest, 0))) {
    return Fail("sha256: final failed");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace connector
