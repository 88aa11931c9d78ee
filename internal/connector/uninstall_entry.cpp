#include "internal/connector/uninstall_entry.h"

#include <algorithm>
#include <filesystem>

#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/version.h"

namespace connector {

Result<UninstallEntry> BuildUninstallEntry(const std::string& installRoot, const std::string& binaryPath,
                                           uint64_t installedBytes) {
  // Settings runs the string as a command line: each value must reach the program as one argument,
  // so a value holding a double quote is refused, and backslashes before a closing quote doubled.
  for (const std::string* value : {&installRoot, &binaryPath}) {
    if (value->find('"') != std::string::npos) return Failf("a path holding a double quote cannot be used: {}", *value);
  }
  std::string root = installRoot;
  size_t trailing = root.size() - std::min(root.size(), root.find_last_not_of('\\') + 1);
  root.append(trailing, '\\');
  const std::string uninstall = fmt::format("\"{}\" uninstall --install-root \"{}\"", binaryPath, root);

  UninstallEntry e;
  e.DisplayName = kDaemonServiceDisplayName;
  e.DisplayVersion = CurrentVersion();
  e.Publisher = kPublisher;
  e.InstallLocation = installRoot;
  e.EstimatedSize = static_cast<uint32_t>(std::min<uint64_t>((installedBytes + 1023) / 1024, UINT32_MAX));
  e.DisplayIcon = binaryPath;
  e.UninstallString = uninstall;
  e.QuietUninstallString = uninstall;
  return e;
}

Json ToJson(const UninstallEntry& e) {
  Json j = Json::object();
  j["DisplayName"] = e.DisplayName;
  j["DisplayVersion"] = e.DisplayVersion;
  j["Publisher"] = e.Publisher;
  j["InstallLocation"] = e.InstallLocation;
  j["EstimatedSize"] = e.EstimatedSize;
  j["DisplayIcon"] = e.DisplayIcon;
  j["UninstallString"] = e.UninstallString;
  j["QuietUninstallString"] = e.QuietUninstallString;
  j["NoModify"] = 1;
  j["NoRepair"] = 1;
  return j;
}

void RecordUninstallEntry(Logger& log, const std::string& installRoot, const std::string& binaryPath) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(JoinPath(installRoot, "bin"), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) bytes += it->file_size(sizeError);
  }
  auto entry = BuildUninstallEntry(installRoot, binaryPath, bytes);
  if (!entry) {
    log.Warn("unable to write the Apps & Features entry: " + entry.error().message());
    return;
  }
  if (auto st = WriteUninstallEntry(*entry); !st) {
    log.Warn("unable to write the Apps & Features entry: " + st.error().message());
    return;
  }
  log.Info("Apps & Features entry written");
}

void ForgetUninstallEntry(Logger& log) {
  if (auto st = RemoveUninstallEntry(); !st) log.Warn("unable to remove the Apps & Features entry: " + st.error().message());
}

}  // namespace connector
