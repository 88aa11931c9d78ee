#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"

#include <openssl/evp.h>

namespace connector {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->ok = impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

Status Sha256::Update(std::string_view chunk) {
  if (!impl_->ok) return Fail("sha256: hash is not usable");
  if (EVP_DigestUpdate(impl_->ctx, chunk.data(), chunk.size()) != 1) {
    impl_->ok = false;
    return Fail("sha256: update failed");
  }
  return Ok();
}

Result<std::string> Sha256::HexDigest() {
  if (!impl_->ok) return Fail("sha256: hash is not usable");
  impl_->ok = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, digest, &len) != 1) return Fail("sha256: final failed");
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace connector
