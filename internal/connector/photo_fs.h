#pragma once

// The file-system side of patient photos. Callers see Windows paths only: photo_fs_windows.cpp
// works on the machine's own files; photo_fs_posix.cpp maps Windows drives and shares onto host
// folders named by the environment variable WINSIM_DRIVES (see tools/winsim/README.md), so that
// the daemon serves photos on a development host exactly as it would on the office server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connector/error.h"
#include "internal/connector/fileutil.h"

namespace connector {

// The real location of an existing entry, every link on the way resolved (symbolic links and
// junctions), written as a Windows path with the letter case and long names the file system
// reports ("C:\Images\P1.jpg", "\\server\share\Images\p1.jpg"). Fails when the entry cannot be
// reached (for example it does not exist). An empty result means the entry is real but lies where
// no Windows path names it (POSIX: outside every mapped drive); it lies inside no images folder.
// Only valid absolute paths (normalizeWindowsPath) are looked up, in their normalised form, so that
// what is opened is what was judged; names holding control characters do not exist on Windows.
Result<std::string> resolveWindowsPath(std::string_view path);

struct photoEntry {
  bool regular = false;  // a plain file with one name: not a folder, link, device, pipe or hard link
  int64_t size = 0;
};

// Metadata of the entry at a resolved path, without following a final link.
Result<photoEntry> statResolvedPath(std::string_view resolvedPath);

struct openedPhoto {
  std::shared_ptr<File> file;  // positioned at the start
  int64_t size = 0;            // read through the open handle
};

// Opens the plain file at a resolved path for reading without following a link on any part of the
// path, so that a link put in place after the path was checked cannot redirect the read. Fails when
// what was opened is not a plain file with one name.
Result<openedPhoto> openResolvedPhoto(std::string_view resolvedPath);

// What keeps the background service from using a folder as its images folder, as the calling
// process sees the machine (the daemon runs as the service: the system account, which has no
// drives mapped at a user's logon and reaches other computers' shares as the computer account).
struct imagesFolderProblem {
  bool drive = false;    // the path's drive letter is no fixed local drive of this computer
  bool share = false;    // the path names a share on another computer (\\server\share\...)
  bool missing = false;  // the folder, or one on the way to it, does not exist
  std::string reason;    // the system's words: what kind of drive it is, or why the folder did not open
};
// Nothing when the folder opens as a folder. Only valid absolute paths (normalizeWindowsPath) are
// looked at. POSIX hosts see the drives and shares that WINSIM_DRIVES maps, each a fixed local
// drive, and no other; without the variable they simulate no machine and find nothing to object to.
std::optional<imagesFolderProblem> imagesFolderProblemFor(std::string_view imagesRoot);

// The media type the system registers for a lower-cased extension (".bmp"), when it has one.
// Windows keeps it as the "Content Type" value of the extension's class key; other hosts have none.
std::optional<std::string> registeredContentType(std::string_view ext);

}  // namespace connector
