#include "internal/connector/repair.h"

#include <mutex>

#include "internal/connector/command.h"
#include "internal/connector/config.h"
#include "internal/connector/detect.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/preflight.h"
#include "internal/connector/timing.h"
#include "internal/connector/trusted_path.h"

namespace connector {
namespace {

constexpr std::string_view kDentalOfficeNote = "<Note>DentalOffice</Note>";
constexpr std::string_view kDatabaseTypeClose = "</DatabaseType>";

// One repair at a time in this process (see the header).
std::mutex& repairMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<ConfigEdit> ensureDentalOfficeNoteInConfig(std::string_view content) {
  if (content.find(kDentalOfficeNote) != std::string_view::npos) return ConfigEdit{std::string(content), false};
  const size_t at = content.find(kDatabaseTypeClose);
  if (at == std::string_view::npos) return Fail("OpenDentalWebConfig.xml is missing </DatabaseType>");
  const size_t split = at + kDatabaseTypeClose.size();
  std::string out;
  out.reserve(content.size() + 29);
  out.append(content.substr(0, split));
  out.append("\r\n  ");
  out.append(kDentalOfficeNote);
  out.append(content.substr(split));
  return ConfigEdit{std::move(out), true};
}

Result<std::string> ensureAPIServiceConfig(Logger& logger, const std::string& apiServiceExePath,
                                           const std::string& configSourcePath) {
  if (apiServiceExePath.empty()) return Fail("OpenDentalAPIService.exe was not found");
  const std::string target = JoinPath(ParentDir(apiServiceExePath), kOpenDentalWebConfigName);
  if (!fileExists(target)) {
    if (configSourcePath.empty()) return Fail("OpenDentalWebConfig.xml was not found for OpenDentalAPIService");
    auto bytes = ReadFile(configSourcePath);
    if (!bytes) return Fail(bytes.error());
    if (auto st = WriteFile(target, *bytes, 0644); !st) return Fail(st.error());
    logger.Info("copied OpenDental config from " + configSourcePath);
  }
  auto current = ReadFile(target);
  if (!current) return Fail(current.error());
  auto edit = ensureDentalOfficeNoteInConfig(*current);
  if (!edit) return Fail(edit.error());
  if (edit->changed) {
    if (auto st = WriteFile(target, edit->content, 0644); !st) return Fail(st.error());
    logger.Info("added DentalOffice note to OpenDental API config");
  }
  return target;
}

Status createOpenDentalAPIService(Logger& logger, const std::string& exePath) {
  logger.Info("creating OpenDentalAPIService Windows service");
  // The quotes keep a path with spaces (Program Files) one file name for the service manager.
  return RunCommand(logger, "sc.exe",
                    {"create", kOpenDentalAPIServiceName, "binPath=", "\"" + exePath + "\"", "start=", "auto",
                     "DisplayName=", kOpenDentalAPIServiceName});
}

Status RepairOpenDentalAPIService(Logger& logger) {
  std::lock_guard lock(repairMutex());

  auto [report, preflight] = RunPreflight(logger);
  if (!preflight) return preflight;
  if (HasStableAPIService(report)) {
    logger.Info("OpenDental API Service is already listening on port 30223");
    return Ok();
  }
  if (report.APIServiceExePath.empty()) return Fail("OpenDentalAPIService.exe was not found on this server");

  auto configPath = ensureAPIServiceConfig(logger, report.APIServiceExePath, report.ConfigSourcePath);
  if (!configPath) return Fail(configPath.error());
  logger.Info("using OpenDental API config: " + *configPath);

  auto [service, queried] = QueryWindowsService(kOpenDentalAPIServiceName);
  if (!queried) return queried;
  // An existing registration is left as it is (start type, account and path stay).
  if (!service.Exists) {
    // The service runs as the system: a program that anyone but the administrators could have put
    // there, or could change later, is never registered.
    if (auto st = CheckAdminOnlyPath(report.APIServiceExePath); !st) {
      return Fail(Wrap(fmt::format("refusing to register {} as the {} service", report.APIServiceExePath,
                                   kOpenDentalAPIServiceName),
                       st.error()));
    }
    if (auto st = createOpenDentalAPIService(logger, report.APIServiceExePath); !st) return st;
  }
  if (auto st = startNamedWindowsService(logger, kOpenDentalAPIServiceName); !st) return st;
  if (auto st = WaitForPort(logger, kStableAPIPort, timing().apiServicePortWait); !st) return st;

  logger.Info("OpenDental API Service repair completed successfully");
  return Ok();
}

}  // namespace connector
