#include <unistd.h>

#include <cstdlib>

#include "internal/connector/admin.h"
#include "internal/connector/fileutil.h"

namespace connector {

// On the Linux host the program data folder is $PROGRAMDATA when set, else /var/lib.
std::string DefaultInstallRoot() {
  const char* programData = std::getenv("PROGRAMDATA");
  const std::string base = programData != nullptr && *programData != '\0' ? programData : "/var/lib";
  return JoinPath(base, kInstallFolderName);
}

bool IsRunningAsAdmin() { return ::geteuid() == 0; }

// There is no elevation prompt here; the wizard carries on with the rights it has.
Status RelaunchAsAdmin(const std::vector<std::string>&) {
  return Fail("cannot elevate on this platform");
}

}  // namespace connector
