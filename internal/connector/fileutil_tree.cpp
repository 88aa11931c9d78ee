// The install tree made safe before an install writes to it: the same walk on every platform, on
// top of the platform's look at an entry, folder creation with its access, and owner resets.

#include "internal/connector/fileutil_tree.h"

#include <array>
#include <string_view>

#include "internal/connector/strings.h"
#include "internal/connector/timeutil.h"

namespace connector {
namespace detail {
namespace {

// Someone who can create the folder again as fast as we move it aside gets an error, not a loop.
constexpr int kSettleAttempts = 3;

// What an entry moved aside is called: its name, this marker and the time. Entries so named were
// set aside by an earlier install and are left as they are.
constexpr std::string_view kAsideMarker = ".moved-";

struct topFolder {
  const char* name;
  FolderAccess access;
};

constexpr std::array<topFolder, 3> kTopFolders{{
    {"bin", FolderAccess::UsersReadExecute},
    {"logs", FolderAccess::UsersReadExecute},
    {"config", FolderAccess::AdminsOnly},
}};

bool isTopFolderName(std::string_view name) {
  // Windows names ignore letter case: "CONFIG" is the config folder.
  for (const auto& top : kTopFolders) {
    if (EqualFoldASCII(name, top.name)) return true;
  }
  return false;
}

// Renames the entry to a dated name beside it that is not taken yet; the entry itself (a link,
// not its target) moves, and nothing of it is deleted.
Result<std::string> moveAside(const std::string& path) {
  const std::string dated = path + std::string(kAsideMarker) + FormatCompactUTC(Clock::now());
  std::string target = dated;
  for (int n = 2; inspectInstallEntry(target).exists; ++n) target = fmt::format("{}-{}", dated, n);
  if (auto st = renameEntry(path, target); !st) return Fail(st.error());
  return target;
}

// Why an existing top folder cannot be used as it is; empty when it can.
std::string unsuitableTopFolder(const InstallEntry& e) {
  if (e.link) return "it is a link or junction";
  if (!e.folder) return "it is not a folder";
  return e.foreign;
}

// Brings one top folder into being: created with its access, or an existing one claimed, or
// whatever stands there moved aside and the folder created afresh.
Status settleTopFolder(const std::string& path, FolderAccess access, const InspectFunc& inspect,
                       std::vector<std::string>& notes) {
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    const InstallEntry entry = inspect(path);
    if (!entry.exists) {
      auto created = createInstallFolder(path, access);
      if (!created) return Fail(created.error());
      if (*created) return Ok();
      continue;  // something appeared at the name meanwhile: look at it
    }
    std::string why = unsuitableTopFolder(entry);
    if (why.empty()) {
      auto claimed = claimInstallFolder(path, access);
      if (!claimed) return Fail(claimed.error());
      if (*claimed) return Ok();
      why = "it changed while it was being prepared";
    }
    auto aside = moveAside(path);
    if (!aside) return Fail(aside.error());
    notes.push_back(fmt::format("install folder {} was not safe to use ({}); moved it aside to {} and created it afresh",
                                path, why, *aside));
  }
  return Failf("install folder {} could not be made safe to use: it was replaced again each time it was moved aside",
               path);
}

// Everything below a top folder: what belongs to someone else is moved aside under its own name,
// everything else gets the administrators as owner and the folder's access. Links are not entered.
Status sweepBelow(const std::string& folder, FolderAccess access, bool skipTopFolders, const InspectFunc& inspect,
                  std::vector<std::string>& notes) {
  auto names = listFolderNames(folder);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    if (skipTopFolders && isTopFolderName(name)) continue;
    if (name.find(kAsideMarker) != std::string::npos) continue;
    const std::string path = JoinPath(folder, name);
    const InstallEntry entry = inspect(path);
    if (!entry.exists) continue;  // removed meanwhile
    std::string why = entry.foreign;
    if (why.empty()) {
      if (auto st = resetInstallEntry(path, access, entry.folder && !entry.link); !st) {
        // What cannot be given our owner and access does not stay under its name either.
        why = "its owner and access could not be reset: " + st.error().message();
      }
    }
    if (!why.empty()) {
      auto aside = moveAside(path);
      if (!aside) return Fail(aside.error());
      notes.push_back(
          fmt::format("{} in the install folder was not safe to keep ({}); moved it aside to {}", path, why, *aside));
      continue;
    }
    if (entry.folder && !entry.link) {
      if (auto st = sweepBelow(path, access, false, inspect, notes); !st) return st;
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> prepareInstallRoot(const std::string& root, const InspectFunc& inspect) {
  std::vector<std::string> notes;
  // The folders above the root (C:\ProgramData) are the system's; only missing ones are made.
  if (auto st = MkdirAll(ParentDir(root), 0755); !st) return Fail(st.error());
  // The root first: once it is ours, nobody else can put anything into it.
  if (auto st = settleTopFolder(root, FolderAccess::UsersReadExecute, inspect, notes); !st) return Fail(st.error());
  for (const auto& top : kTopFolders) {
    if (auto st = settleTopFolder(JoinPath(root, top.name), top.access, inspect, notes); !st) return Fail(st.error());
  }
  if (auto st = sweepBelow(root, FolderAccess::UsersReadExecute, true, inspect, notes); !st) return Fail(st.error());
  for (const auto& top : kTopFolders) {
    if (auto st = sweepBelow(JoinPath(root, top.name), top.access, false, inspect, notes); !st) {
      return Fail(st.error());
    }
  }
  return notes;
}

}  // namespace detail

Result<std::vector<std::string>> PrepareInstallRoot(const std::string& root) {
  return detail::prepareInstallRoot(root, detail::inspectInstallEntry);
}

Status MkdirInstallFolder(const std::string& path, FolderAccess access) {
  if (DirExists(path)) return Ok();
  if (auto st = MkdirAll(ParentDir(path), 0755); !st) return st;
  auto created = detail::createInstallFolder(path, access);
  if (!created) return Fail(created.error());
  // Something that appeared at the name meanwhile: a folder will do, anything else gets the
  // platform's own "not a folder" error from MkdirAll.
  if (!*created && !DirExists(path)) return MkdirAll(path, 0755);
  return Ok();
}

}  // namespace connector
