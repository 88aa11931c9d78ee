#include "internal/connector/config.h"

#include <array>

#include "internal/connector/fileutil.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/strings.h"

namespace connector {

std::string AgentConfigPath(const std::string& installRoot) {
  return JoinPath(installRoot, "config", "agent.json");
}

std::string EncodeAgentConfig(const AgentConfig& cfg) {
  Json j = Json::object();
  j["configVersion"] = cfg.ConfigVersion;
  j["code"] = cfg.Code;
  j["organizationId"] = cfg.OrganizationID;
  j["practiceName"] = cfg.PracticeName;
  j["apiBase"] = cfg.APIBase;
  j["managementToken"] = cfg.ManagementToken;
  j["managementPort"] = cfg.ManagementPort;
  j["tunnelHostname"] = cfg.TunnelHostname;
  j["targetPort"] = cfg.TargetPort;
  j["installRoot"] = cfg.InstallRoot;
  j["binaryPath"] = cfg.BinaryPath;
  if (!cfg.ImagesRoot.empty()) j["imagesRoot"] = cfg.ImagesRoot;
  return EncodeJSON(j, 2) + "\n";
}

Status SaveAgentConfig(const std::string& installRoot, AgentConfig* cfg) {
  if (cfg == nullptr) return Fail("agent config is required");
  cfg->ConfigVersion = 1;
  cfg->InstallRoot = installRoot;
  const std::string dir = JoinPath(installRoot, "config");
  // Missing, it is made for the administrators alone (on POSIX with mode 0755).
  if (auto st = MkdirInstallFolder(dir, FolderAccess::AdminsOnly); !st) return st;
  const std::string path = AgentConfigPath(installRoot);
  const std::string tmp = path + ".tmp";
  // The file holds the management token: owner-only from the moment it exists. Flushed before
  // and after the rename, so a power cut leaves the old file or the new one, never a torn one.
  if (auto st = writeFileFlushed(tmp, EncodeAgentConfig(*cfg), 0600); !st) return st;
  // A virus scanner may hold the fresh file for a moment.
  return RetryFileOperation([&] { return renameFlushed(tmp, path); });
}

Result<AgentConfig> LoadAgentConfig(const std::string& installRoot) {
  auto bytes = ReadFile(AgentConfigPath(installRoot));
  if (!bytes) return Fail(bytes.error());
  return DecodeAgentConfig(*bytes, installRoot);
}

Result<AgentConfig> DecodeAgentConfig(std::string_view bytes, const std::string& installRoot) {
  auto doc = ParseJSON(bytes);
  if (!doc) return Fail(doc.error());

  AgentConfig cfg;
  const std::array<JsonField, 12> fields{{
      {"configVersion", &cfg.ConfigVersion},
      {"code", &cfg.Code},
      {"organizationId", &cfg.OrganizationID},
      {"practiceName", &cfg.PracticeName},
      {"apiBase", &cfg.APIBase},
      {"managementToken", &cfg.ManagementToken},
      {"managementPort", &cfg.ManagementPort},
      {"tunnelHostname", &cfg.TunnelHostname},
      {"targetPort", &cfg.TargetPort},
      {"installRoot", &cfg.InstallRoot},
      {"binaryPath", &cfg.BinaryPath},
      {"imagesRoot", &cfg.ImagesRoot},
  }};
  // A JSON null decodes into an empty record (and then fails validation like an empty object).
  if (!doc->is_null()) {
    if (auto st = DecodeObject(*doc, fields, OnTypeMismatch::Fail); !st) return Fail(st.error());
  }

  if (cfg.OrganizationID.empty()) return Fail("agent config is missing organizationId");
  if (IsBlank(cfg.APIBase)) return Fail("agent config is missing apiBase");
  if (IsBlank(cfg.ManagementToken)) return Fail("agent config is missing managementToken");

  if (cfg.ManagementPort <= 0) cfg.ManagementPort = kDefaultManagementPort;
  // The socket layer takes the port modulo 65536, so 70000 would quietly listen on 4464.
  if (cfg.ManagementPort > kMaxPort) {
    return Failf("agent config managementPort {} is outside 1-65535", cfg.ManagementPort);
  }
  if (cfg.TargetPort <= 0) cfg.TargetPort = kStableAPIPort;
  if (cfg.InstallRoot.empty()) cfg.InstallRoot = installRoot;
  return cfg;
}

}  // namespace connector
