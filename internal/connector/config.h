#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/connector/error.h"

namespace connector {

inline constexpr int kDefaultManagementPort = 9090;
inline constexpr int kStableAPIPort = 30223;
inline constexpr int kLocalAPIPort = 30222;
inline constexpr int kMaxPort = 65535;
// The Windows service the program registers itself as.
inline constexpr const char* kDaemonServiceName = "ElvoDentalConnect";

// The persisted agent configuration, install root/config/agent.json.
struct AgentConfig {
  int64_t ConfigVersion = 0;
  std::string Code;
  std::string OrganizationID;
  std::string PracticeName;
  std::string APIBase;
  std::string ManagementToken;
  int ManagementPort = 0;
  std::string TunnelHostname;
  int TargetPort = 0;
  std::string InstallRoot;
  std::string BinaryPath;
  std::string ImagesRoot;  // left out of the file when empty

  bool operator==(const AgentConfig&) const = default;
};

std::string AgentConfigPath(const std::string& installRoot);

// The file's exact bytes: pretty-printed with two spaces, keys in field order, one final line feed.
std::string EncodeAgentConfig(const AgentConfig& cfg);

// Writes agent.json (owner-only) through a ".tmp" file. Sets cfg->ConfigVersion to 1 and
// cfg->InstallRoot to installRoot first. A null record fails with "agent config is required".
Status SaveAgentConfig(const std::string& installRoot, AgentConfig* cfg);

// ---- platform pieces of the save (config_posix.cpp / config_windows.cpp) ----------------------

// Writes a new file with the mode and flushes it to disk. Whatever stood at the name before is
// replaced, never reused: neither its mode nor, for a link, its target carries over.
Status writeFileFlushed(const std::string& path, std::string_view bytes, unsigned mode);
// Renames, replacing an existing target, and flushes the rename to disk.
Status renameFlushed(const std::string& from, const std::string& to);

// Reads, validates and completes agent.json.
Result<AgentConfig> LoadAgentConfig(const std::string& installRoot);
// The decoding, validation and completion of LoadAgentConfig, on the file's bytes.
Result<AgentConfig> DecodeAgentConfig(std::string_view bytes, const std::string& installRoot);

}  // namespace connector
