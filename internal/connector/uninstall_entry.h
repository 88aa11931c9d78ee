#pragma once

// The program's entry in Apps & Features (Programs and Features): what Settings lists and
// uninstalls, and what Intune and other management tools detect an install by. One registry key,
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\ElvoDentalConnect, in the 64-bit view.

#include <cstdint>
#include <string>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/log.h"

namespace connector {

inline constexpr const char* kUninstallEntryKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ElvoDentalConnect";
inline constexpr const char* kPublisher = "ElvoDental";

// The entry's values. NoModify and NoRepair are always 1: the program has neither.
struct UninstallEntry {
  std::string DisplayName;
  std::string DisplayVersion;
  std::string Publisher;
  std::string InstallLocation;
  uint32_t EstimatedSize = 0;  // kilobytes
  std::string DisplayIcon;
  std::string UninstallString;
  std::string QuietUninstallString;

  bool operator==(const UninstallEntry&) const = default;
};

// The entry of an install: the install root, the installed program (whose `uninstall` both
// uninstall strings run, for that root) and the size of what the install put into bin.
[[nodiscard]] Result<UninstallEntry> BuildUninstallEntry(const std::string& installRoot, const std::string& binaryPath,
                                                         uint64_t installedBytes);

// Every value by its registry name, NoModify and NoRepair included.
Json ToJson(const UninstallEntry& e);

// Writes (or replaces) the entry; removes it. Removing an entry that is not there succeeds.
// On Windows the registry; on the Linux host, which has no registry, the simulated machine's state
// folder (uninstall-entry.json under WINSIM_STATE), or nothing when there is no simulated machine.
[[nodiscard]] Status WriteUninstallEntry(const UninstallEntry& entry);
[[nodiscard]] Status RemoveUninstallEntry();

// The steps of an install and an uninstall: the entry for what is installed under the root now,
// and its removal. The program works without the entry, so a failure is a warning in the log.
void RecordUninstallEntry(Logger& log, const std::string& installRoot, const std::string& binaryPath);
void ForgetUninstallEntry(Logger& log);

}  // namespace connector
