#include "internal/connector/edge_install.h"

namespace connector {

// The Linux host shows the window in a browser it was given; there is nothing to install.
Status CheckMicrosoftSignature(const std::string&) { return Fail("no Authenticode signatures on this platform"); }

Status InstallEdgeForComputer(const std::string&, const std::string&, std::chrono::milliseconds) {
  return Fail("Microsoft Edge is installed on Windows only");
}

}  // namespace connector
