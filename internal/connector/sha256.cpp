#include "internal/connector/sha256.h"

namespace connector {

Result<std::string> Sha256Hex(std::string_view data) {
  Sha256 h;
  if (auto st = h.Update(data); !st) return Fail(st.error());
  return h.HexDigest();
}

}  // namespace connector
