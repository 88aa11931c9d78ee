#include "internal/connector/edge_install.h"

namespace connector {

bool IsMicrosoftSignature(std::string_view signerName, std::string_view rootName) {
  return signerName == kMicrosoftSigner && rootName.starts_with(kMicrosoftRootPrefix);
}

}  // namespace connector
