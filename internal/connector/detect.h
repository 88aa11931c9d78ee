#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/error.h"

namespace connector {

// Where Open Dental keeps its API service on disk, and how we find it. The Program Files roots
// come from the environment, so tests point them into temp trees.

inline constexpr const char* kOpenDentalAPIServiceName = "OpenDentalAPIService";
inline constexpr const char* kOpenDentalAPIServiceExe = "OpenDentalAPIService.exe";
inline constexpr const char* kOpenDentalWebConfigName = "OpenDentalWebConfig.xml";

// Drops empty strings and later entries equal to an earlier one after lower-casing; the first
// spelling stays in its place.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& values);

// "ProgramFiles(x86)", "ProgramFiles", "ProgramW6432" (trimmed, non-empty, in that order), or the
// two Windows defaults when none is set; duplicates removed.
std::vector<std::string> candidateProgramFilesRoots();

// The API service executable: the two usual places under each root first, then a search of each
// root's "Open Dental" tree. An empty path when there is none.
Result<std::string> findOpenDentalAPIServiceExecutable();

// A web configuration file that can serve the API service in serviceDir: its own, an eConnector
// copy in a sibling folder, or one found in the parent's tree under a path naming "econnector".
Result<std::string> findOpenDentalConfigSource(const std::string& serviceDir);

// True for an existing entry that is not a folder; an empty path is false.
bool fileExists(const std::string& path);

// Depth-first search of root's tree: a folder's entries in ascending byte order of their names,
// each sub-folder entered as soon as it is met, folder links and junctions never entered,
// unreadable folders skipped. Returns the full path of the first file (not folder) for which
// match(name, fullPath) holds.
std::optional<std::string> findFileInTree(
    const std::string& root, const std::function<bool(std::string_view name, const std::string& path)>& match);

// ---- platform pieces (detect_posix.cpp / detect_windows.cpp) --------------------------------

struct FolderEntry {
  enum class Kind { File, Folder, FolderLink, Other };
  std::string name;
  Kind kind = Kind::Other;
};

// The entries of a folder (without "." and ".."), in no particular order. A folder link or
// junction is FolderLink; a link to a file counts as a File.
Result<std::vector<FolderEntry>> listFolder(const std::string& path);

// Whether path names an existing regular (non-folder) entry. A missing entry (or a missing
// folder on the way to it) is false without error; any other failure to examine it is an error.
Result<bool> statFileExists(const std::string& path);

// An environment variable's value, or nullopt when it is unset.
std::optional<std::string> lookupEnv(const std::string& name);

// The Program Files folders, 32-bit first. On Windows the system's known folders, never the
// environment (which the user who starts the elevated wizard sets); on the Linux host the
// variables ProgramFiles(x86), ProgramFiles and ProgramW6432, so that tests can point them into
// temp trees. Unset ones are left out.
std::vector<std::string> programFilesRoots();

}  // namespace connector
