#include <cstdlib>

#include "internal/connector/fileutil.h"
#include "internal/connector/uninstall_entry.h"

namespace connector {
namespace {

// The simulated machine's stand-in for the registry key, when there is a simulated machine.
std::string entryFile() {
  const char* state = std::getenv("WINSIM_STATE");
  return state == nullptr || *state == '\0' ? std::string() : JoinPath(state, "uninstall-entry.json");
}

}  // namespace

Status WriteUninstallEntry(const UninstallEntry& entry) {
  const std::string path = entryFile();
  if (path.empty()) return Ok();
  return WriteFile(path, EncodeJSON(ToJson(entry), 2) + "\n", 0644);
}

Status RemoveUninstallEntry() {
  const std::string path = entryFile();
  if (path.empty()) return Ok();
  if (auto st = RemoveFile(path); !st && !st.error().Is(ErrorKind::NotFound)) return st;
  return Ok();
}

}  // namespace connector
