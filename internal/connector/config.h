#pragma once

#include <cstdint>
#include <string>

#include "internal/connector/error.h"

namespace connector {

inline constexpr int kDefaultManagementPort = 9090;
inline constexpr int kStableAPIPort = 30223;
inline constexpr int kLocalAPIPort = 30222;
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

// Reads, validates and completes agent.json.
Result<AgentConfig> LoadAgentConfig(const std::string& installRoot);

}  // namespace connector
