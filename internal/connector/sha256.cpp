#include "internal/connector/sha256.h"

#include "internal/connector/fileutil.h"

namespace connector {

Result<std::string> Sha256Hex(std::string_view data) {
  Sha256 h;
  if (auto st = h.Update(data); !st) return Fail(st.error());
  return h.HexDigest();
}

Result<std::string> FileSha256Hex(const std::string& path) {
  auto f = File::Open(path, File::kRead);
  if (!f) return Fail(f.error());
  Sha256 hash;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto st = hash.Update(std::string_view(buf.data(), *n)); !st) return Fail(st.error());
  }
  return hash.HexDigest();
}

}  // namespace connector
