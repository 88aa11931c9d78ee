#include "internal/connector/sysinfo.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"

namespace connector {

std::string OSVersionText() {
  std::string out;
  struct utsname u {};
  if (uname(&u) == 0) out = std::string(u.sysname) + " " + u.release + " " + u.machine;
  // The distribution's own name, when it says one.
  if (auto release = ReadFile("/etc/os-release")) {
    for (const std::string& line : Split(*release, '\n')) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string name = TrimSpace(line.substr(12));
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      if (!name.empty()) out = name + (out.empty() ? "" : " (" + out + ")");
      break;
    }
  }
  return out.empty() ? "unknown" : out;
}

std::optional<int64_t> SystemUptimeSeconds() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.uptime);
}

}  // namespace connector
