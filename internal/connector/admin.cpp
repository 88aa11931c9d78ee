#include "internal/connector/admin.h"

#include <fmt/format.h>

#include "internal/connector/command.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the volume part: "C:" or "\\host\share".
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() >= 5 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\' && p[2] != '.') {
    const size_t hostEnd = p.find('\\', 2);
    if (hostEnd == std::string_view::npos || hostEnd + 1 >= p.size() || p[hostEnd + 1] == '\\') {
      return 0;
    }
    const size_t shareEnd = p.find('\\', hostEnd + 1);
    return shareEnd == std::string_view::npos ? p.size() : shareEnd;
  }
  return 0;
}

std::string cleanWindowsPath(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  const size_t volLen = volumeLength(p);
  const std::string volume = p.substr(0, volLen);
  const std::string_view rest = std::string_view(p).substr(volLen);
  const bool rooted = !rest.empty() && rest.front() == '\\';
  std::vector<std::string> parts;
  for (const std::string& part : Split(rest, '\\')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  out += Join(parts, "\\");
  if (out.size() == volume.size()) out += rooted ? "" : ".";
  return out;
}

}  // namespace

bool IsElevatedCopy(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == kElevatedCopyFlag) return true;
  }
  return false;
}

ElevationStep DecideElevation(bool probe, TokenRights token, bool elevatedCopy) {
  if (probe || token.elevated || token.administrator) return ElevationStep::RunHere;
  // The copy started for the rights got what Windows gives (with the prompt switched off, a
  // standard user's copy gets the same rights again): asking once more would only ask for ever.
  if (elevatedCopy) return ElevationStep::RunHere;
  return ElevationStep::Relaunch;
}

std::string BuildRelaunchParameters(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    // The mark is added once, at the end; one passed on from the command line would repeat it.
    if (arg == kElevatedCopyFlag) continue;
    out += QuoteWindowsArg(arg);
    out += ' ';
  }
  out += kElevatedCopyFlag;
  return out;
}

std::string JoinWindowsPath(std::string_view base, std::string_view name) {
  if (base.empty()) return cleanWindowsPath(std::string(name));
  return cleanWindowsPath(fmt::format("{}\\{}", base, name));
}

std::string WindowsDefaultInstallRoot(const std::optional<std::string>& programData) {
  const std::string base =
      programData && !programData->empty() ? *programData : std::string("C:\\ProgramData");
  return JoinWindowsPath(base, kInstallFolderName);
}

}  // namespace connector
