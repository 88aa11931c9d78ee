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

TokenRights CurrentTokenRights() {
  const bool root = ::geteuid() == 0;
  return TokenRights{.elevated = root, .administrator = root};
}

// There is no elevation prompt here; the wizard carries on with the rights it has.
Relaunch RelaunchAsAdmin(const std::string&, const std::vector<std::string>&) {
  return Relaunch{RelaunchOutcome::Failed, "cannot elevate on this platform"};
}

// No drive letters here, and the development host runs the program where it was built.
std::string ProgramPathForElevation(const std::string& program) { return program; }

bool IsOnNetwork(const std::string&) { return false; }

Result<std::string> CopyToAdministratorsOnlyFolder(const std::string&) {
  return Fail("cannot make an administrators-only folder on this platform");
}

void RemoveLocalCopy(const std::string&) {}

}  // namespace connector
