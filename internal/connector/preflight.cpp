#include "internal/connector/preflight.h"

#include "internal/connector/config.h"
#include "internal/connector/detect.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"

namespace connector {

bool HasStableAPIService(const PreflightReport& r) { return r.StableAPIListening; }

bool HasOnlyLocalAPI(const PreflightReport& r) { return !r.StableAPIListening && r.LocalAPIListening; }

bool CanProvisionAPIService(const PreflightReport& r) {
  return !r.APIServiceExePath.empty() && (!r.APIServiceConfigPath.empty() || !r.ConfigSourcePath.empty());
}

bool HasAnyOpenDentalSignal(const PreflightReport& r) {
  return r.StableAPIListening || r.LocalAPIListening || r.OpenDentalProcess || r.EConnectorProcess ||
         r.OpenDentalServiceProcess || r.APIServiceProcess || !r.APIServiceExePath.empty();
}

std::vector<std::string> Recommendations(const PreflightReport& r) {
  if (HasStableAPIService(r)) {
    return {"OpenDental API Service is available on port 30223. This is the durable path for ElvoDental Connect."};
  }
  // Repairable beats "only the local API": the fix is in reach even when 30222 answers.
  if (CanProvisionAPIService(r)) {
    return {"OpenDental API Service files are present but the stable API is not live. Run repair to install or "
            "start the 30223 service."};
  }
  if (HasOnlyLocalAPI(r)) {
    return {"Only the workstation Local API on port 30222 is available. This is fragile and only stays alive "
            "while OpenDental.exe remains open."};
  }
  if (HasAnyOpenDentalSignal(r)) {
    return {"OpenDental components are present, but neither 30223 nor 30222 is listening. Verify API is enabled "
            "and install/start OpenDentalAPIService."};
  }
  return {"OpenDental API components were not detected. Confirm this is the actual OpenDental server and that API "
          "support is installed."};
}

OpenDentalPorts DetectOpenDentalPorts() {
  OpenDentalPorts ports;
  ports.Stable = IsTCPPortListening(kStableAPIPort);
  ports.Local = IsTCPPortListening(kLocalAPIPort);
  return ports;
}

OpenDentalProcesses openDentalProcessesInListing(std::string_view listing) {
  const std::string lower = ToLowerUnicode(listing);
  OpenDentalProcesses p;
  p.OpenDental = Contains(lower, "opendental.exe");
  p.EConnector = Contains(lower, "opendentaleconnector");
  p.OpenDentalService = Contains(lower, "opendentalservice");
  p.APIService = Contains(lower, "opendentalapiservice");
  return p;
}

Result<OpenDentalProcesses> DetectOpenDentalProcesses() {
  auto run = RunCaptured("tasklist", {});
  if (!run) return Fail(Wrap("tasklist failed", run.error()));
  if (!run->Succeeded()) return Fail(Wrap("tasklist failed", ExitError(*run)));
  return openDentalProcessesInListing(run->output);
}

Result<OpenDentalPaths> LocateOpenDentalPaths() {
  OpenDentalPaths paths;
  auto exe = findOpenDentalAPIServiceExecutable();
  if (!exe) return Fail(exe.error());
  if (exe->empty()) return paths;
  paths.APIServiceExePath = *exe;
  const std::string serviceDir = ParentDir(*exe);
  const std::string configPath = JoinPath(serviceDir, kOpenDentalWebConfigName);
  auto present = statFileExists(configPath);
  if (!present) return Fail(present.error());
  if (*present) paths.APIServiceConfigPath = configPath;
  auto source = findOpenDentalConfigSource(serviceDir);
  if (!source) return Fail(source.error());
  paths.ConfigSourcePath = *source;
  return paths;
}

std::string formatCheck(bool ok) { return ok ? "PASS" : "NOT DETECTED"; }

std::string DescribeService(const WindowsServiceStatus& s) {
  if (!s.Exists) return "not installed";
  std::string state = s.Running ? "running" : "installed";
  if (s.StartType.empty()) return state;
  return fmt::format("{} ({})", state, s.StartType);
}

std::string DescribeProcesses(const PreflightReport& r) {
  std::vector<std::string> names;
  if (r.OpenDentalProcess) names.push_back("OpenDental.exe");
  if (r.EConnectorProcess) names.push_back("OpenDentalEConnector");
  if (r.OpenDentalServiceProcess) names.push_back("OpenDentalService");
  if (r.APIServiceProcess) names.push_back("OpenDentalAPIService");
  if (names.empty()) return "none detected";
  return Join(names, ", ");
}

std::string DescribePaths(const PreflightReport& r) {
  std::vector<std::string> items;
  if (!r.APIServiceExePath.empty()) items.push_back("exe=" + r.APIServiceExePath);
  if (!r.APIServiceConfigPath.empty()) items.push_back("config=" + r.APIServiceConfigPath);
  if (!r.ConfigSourcePath.empty() && r.ConfigSourcePath != r.APIServiceConfigPath) {
    items.push_back("source=" + r.ConfigSourcePath);
  }
  if (items.empty()) return "not found";
  return Join(items, " | ");
}

void LogPreflight(Logger& logger, const PreflightReport& r) {
  logger.Info("checkpoint 1/5 - OpenDental API Service (30223): " + formatCheck(r.StableAPIListening));
  logger.Info("checkpoint 2/5 - OpenDental Local API (30222): " + formatCheck(r.LocalAPIListening));
  logger.Info("checkpoint 3/5 - OpenDentalAPIService Windows service: " + DescribeService(r.APIService));
  logger.Info("checkpoint 4/5 - OpenDental processes: " + DescribeProcesses(r));
  logger.Info("checkpoint 5/5 - OpenDental API service files: " + DescribePaths(r));
  for (const std::string& text : Recommendations(r)) logger.Info("recommendation: " + text);
}

std::pair<PreflightReport, Status> RunPreflight(Logger& logger) {
  PreflightReport report;
  const OpenDentalPorts ports = DetectOpenDentalPorts();
  report.StableAPIListening = ports.Stable;
  report.LocalAPIListening = ports.Local;

  auto [service, queried] = QueryWindowsService(kOpenDentalAPIServiceName);
  report.APIService = service;
  if (!queried) return {report, queried};

  auto processes = DetectOpenDentalProcesses();
  if (!processes) return {report, Fail(processes.error())};
  report.OpenDentalProcess = processes->OpenDental;
  report.EConnectorProcess = processes->EConnector;
  report.OpenDentalServiceProcess = processes->OpenDentalService;
  report.APIServiceProcess = processes->APIService;

  auto paths = LocateOpenDentalPaths();
  if (!paths) return {report, Fail(paths.error())};
  report.APIServiceExePath = paths->APIServiceExePath;
  report.APIServiceConfigPath = paths->APIServiceConfigPath;
  report.ConfigSourcePath = paths->ConfigSourcePath;

  LogPreflight(logger, report);
  return {report, Ok()};
}

}  // namespace connector
