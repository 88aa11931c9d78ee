#include "internal/connector/publisher.h"

namespace connector {

// Authenticode is Windows' own format; a program built for another system has no trust store to
// check it against.
FileSignature ReadFileSignature(const std::string& /*path*/) {
  return {SignatureState::NotCheckable, "publisher signatures are checked on Windows only", {}};
}

}  // namespace connector
