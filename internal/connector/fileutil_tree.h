#pragma once

// The platform pieces under PrepareInstallRoot (fileutil_posix.cpp / fileutil_windows.cpp), and the
// preparation itself with the look at each entry passed in, so that a test can make an entry look
// like someone else's where the system cannot (Wine keeps no owners).

#include <functional>
#include <string>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/fileutil.h"

namespace connector::detail {

// What stands at a name of the install tree, as the file system reports it (never following a link).
struct InstallEntry {
  bool exists = false;
  bool folder = false;
  bool link = false;  // a symbolic link, junction or other reparse point
  // Why the entry is not ours to keep: its owner is not the system, the administrators,
  // TrustedInstaller or the account running this ("it is owned by S-1-5-21-…"), or the owner
  // cannot be read. Empty when it may stay.
  std::string foreign;
};

using InspectFunc = std::function<InstallEntry(const std::string& path)>;

InstallEntry inspectInstallEntry(const std::string& path);

// Creates the folder with its owner and access in the creating call. False (and nothing done)
// when something already stands at the name.
Result<bool> createInstallFolder(const std::string& path, FolderAccess access);

// Gives an existing folder of the tree's top (root, bin, logs, config) its owner and protected
// access. The folder is looked at again through the handle that is changed; false (nothing
// changed) when it is not, or no longer, a plain folder of a trusted owner; an error when this run
// may not change it.
Result<bool> claimInstallFolder(const std::string& path, FolderAccess access);

// Gives an entry below a top folder of the given access the administrators as owner and the
// access that folder passes on, on the entry itself (a link, not what it points to).
Status resetInstallEntry(const std::string& path, FolderAccess inherited, bool folder);

// Renames the entry itself (a link, not its target) to a name that must be free; never replaces.
Status renameEntry(const std::string& from, const std::string& to);

// The names in a folder (without "." and ".."); an unreadable folder is an error.
Result<std::vector<std::string>> listFolderNames(const std::string& path);

Result<std::vector<std::string>> prepareInstallRoot(const std::string& root, const InspectFunc& inspect);

}  // namespace connector::detail
