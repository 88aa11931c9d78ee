#include "internal/connector/detect.h"

#include <algorithm>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return ToLowerUnicode(a) == ToLowerUnicode(b);
}

std::optional<std::string> walk(const std::string& dir,
                                const std::function<bool(std::string_view, const std::string&)>& match) {
  auto entries = listFolder(dir);
  if (!entries) return std::nullopt;  // unreadable folders are skipped, not errors
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  for (const FolderEntry& entry : *entries) {
    const std::string path = JoinPath(dir, entry.name);
    switch (entry.kind) {
      case FolderEntry::Kind::Folder:
        if (auto found = walk(path, match)) return found;
        break;
      case FolderEntry::Kind::File:
        if (match(entry.name, path)) return path;
        break;
      case FolderEntry::Kind::FolderLink:
      case FolderEntry::Kind::Other:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> dedupeStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    std::string key = ToLowerUnicode(value);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(value);
  }
  return out;
}

std::vector<std::string> candidateProgramFilesRoots() {
  std::vector<std::string> roots;
  for (const std::string& value : programFilesRoots()) {
    std::string trimmed = TrimSpace(value);
    if (!trimmed.empty()) roots.push_back(std::move(trimmed));
  }
  if (roots.empty()) roots = {"C:\\Program Files (x86)", "C:\\Program Files"};
  return dedupeStrings(roots);
}

bool fileExists(const std::string& path) { return FileExists(path); }

std::optional<std::string> findFileInTree(
    const std::string& root, const std::function<bool(std::string_view, const std::string&)>& match) {
  return walk(root, match);
}

Result<std::string> findOpenDentalAPIServiceExecutable() {
  const std::vector<std::string> roots = candidateProgramFilesRoots();
  std::vector<std::string> candidates;
  for (const std::string& root : roots) {
    candidates.push_back(JoinPath(root, "Open Dental", JoinPath(kOpenDentalAPIServiceName, kOpenDentalAPIServiceExe)));
    candidates.push_back(JoinPath(root, "OpenDental", JoinPath(kOpenDentalAPIServiceName, kOpenDentalAPIServiceExe)));
  }
  for (const std::string& candidate : dedupeStrings(candidates)) {
    if (fileExists(candidate)) return candidate;
  }
  // Installs in unusual places (a version folder, a renamed service folder) are still under the
  // program folder; only "Open Dental" is searched, the spelling the installer uses.
  for (const std::string& root : roots) {
    const std::string programDir = JoinPath(root, "Open Dental");
    if (!DirExists(programDir)) continue;
    auto found = findFileInTree(programDir, [](std::string_view name, const std::string&) {
      return sameNameIgnoringCase(name, kOpenDentalAPIServiceExe);
    });
    if (found) return *found;
  }
  return std::string();
}

Result<std::string> findOpenDentalConfigSource(const std::string& serviceDir) {
  const std::string own = JoinPath(serviceDir, kOpenDentalWebConfigName);
  if (fileExists(own)) return own;
  const std::string parent = ParentDir(serviceDir);
  for (const char* sibling : {"OpenDentalEConnector", "OpenDentalEconnector"}) {
    const std::string candidate = JoinPath(parent, sibling, kOpenDentalWebConfigName);
    if (fileExists(candidate)) return candidate;
  }
  if (!parent.empty() && DirExists(parent)) {
    auto found = findFileInTree(parent, [](std::string_view name, const std::string& path) {
      return sameNameIgnoringCase(name, kOpenDentalWebConfigName) &&
             Contains(ToLowerUnicode(path), "econnector");
    });
    if (found) return *found;
  }
  return std::string();
}

}  // namespace connector
