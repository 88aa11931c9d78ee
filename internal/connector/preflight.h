#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/connector/command.h"
#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

// What the preflight found about the EHR (Open Dental) on this machine. A plain value: copied to
// whoever needs it and never changed afterwards.
struct PreflightReport {
  bool StableAPIListening = false;  // 127.0.0.1:30223 (the API service) accepted a connection
  bool LocalAPIListening = false;   // 127.0.0.1:30222 (the desktop program's local API)
  WindowsServiceStatus APIService;  // the service OpenDentalAPIService
  bool OpenDentalProcess = false;
  bool EConnectorProcess = false;
  bool OpenDentalServiceProcess = false;
  bool APIServiceProcess = false;
  std::string APIServiceExePath;     // OpenDentalAPIService.exe, or empty
  std::string APIServiceConfigPath;  // OpenDentalWebConfig.xml beside the executable, or empty
  std::string ConfigSourcePath;      // a config that can serve the API service, or empty
};

bool HasStableAPIService(const PreflightReport& r);
bool HasOnlyLocalAPI(const PreflightReport& r);
bool CanProvisionAPIService(const PreflightReport& r);
// Ports, processes or the executable; the service registration and config files do not count.
bool HasAnyOpenDentalSignal(const PreflightReport& r);

// Always exactly one text: the first rule that applies.
std::vector<std::string> Recommendations(const PreflightReport& r);

// Probes both ports, queries the API service, lists processes and locates the files, then logs
// the five checkpoint lines and the recommendation. On error the report holds what the earlier
// steps gathered and nothing is logged.
std::pair<PreflightReport, Status> RunPreflight(Logger& logger);

struct OpenDentalPorts {
  bool Stable = false;  // 30223
  bool Local = false;   // 30222
};
OpenDentalPorts DetectOpenDentalPorts();

struct OpenDentalProcesses {
  bool OpenDental = false;
  bool EConnector = false;
  bool OpenDentalService = false;
  bool APIService = false;
};
// Runs `tasklist` and looks for the process names anywhere in its lower-cased listing.
Result<OpenDentalProcesses> DetectOpenDentalProcesses();
// The substring tests over a listing, without running anything.
OpenDentalProcesses openDentalProcessesInListing(std::string_view listing);

struct OpenDentalPaths {
  std::string APIServiceExePath;
  std::string APIServiceConfigPath;
  std::string ConfigSourcePath;
};
Result<OpenDentalPaths> LocateOpenDentalPaths();

void LogPreflight(Logger& logger, const PreflightReport& r);
std::string formatCheck(bool ok);
std::string DescribeService(const WindowsServiceStatus& s);
std::string DescribeProcesses(const PreflightReport& r);
std::string DescribePaths(const PreflightReport& r);

}  // namespace connector
