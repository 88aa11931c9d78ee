#include "internal/connector/port_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

constexpr const char* kListenState = "0A";

// The socket inodes of listeners on the port, from a /proc/net/tcp-style table: after the header,
// "sl local_address rem_address st ... inode", the local address as hex "ADDR:PORT".
void listenerInodes(const std::string& table, int port, std::set<std::string>& inodes) {
  auto text = ReadFile(table);
  if (!text) return;
  bool header = true;
  for (const std::string& line : Split(*text, '\n')) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    for (const std::string& f : Split(line, ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const size_t colon = fields[1].rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(fields[1].c_str() + colon + 1, nullptr, 16) != port) continue;
    inodes.insert(fields[9]);
  }
}

std::string readLink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::optional<PortHolder> FindPortListener(int port) {
  std::set<std::string> inodes;
  listenerInodes("/proc/net/tcp", port, inodes);
  listenerInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<PortHolder> found;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone meanwhile
    while (const dirent* f = ::readdir(fds)) {
      const std::string target = readLink(fdDir + "/" + f->d_name);
      if (!target.starts_with("socket:[") || target.size() < 10) continue;
      if (inodes.contains(target.substr(8, target.size() - 9))) {
        found = PortHolder{std::atoi(pid.c_str()), readLink("/proc/" + pid + "/exe")};
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace connector
