#include "internal/connector/admin.h"

#include <fmt/format.h>

#include "internal/connector/command.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

// PowerShell ends a single-quoted string at an ASCII apostrophe and also at the typographic
// single quotes U+2018, U+2019, U+201A and U+201B; inside the string each of them is written
// twice to stand for itself.
std::string quotePowerShell(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(s[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        const std::string_view quote = s.substr(i, 3);
        out.append(quote);
        out.append(quote);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  out += '\'';
  return out;
}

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

std::string BuildElevationCommand(std::string_view exePath, const std::vector<std::string>& args) {
  // The arguments are passed on as one string, joined with single spaces, as they were given.
  const std::string joined = Join(args, " ");
  std::string command = fmt::format("Start-Process -FilePath {}", quotePowerShell(exePath));
  if (!joined.empty()) command += fmt::format(" -ArgumentList {}", quotePowerShell(joined));
  command += " -Verb RunAs";
  return command;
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
