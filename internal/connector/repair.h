#pragma once

#include <string>
#include <string_view>

#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

// Brings the EHR's API service up on port 30223 when its executable is on the machine: makes sure
// its web config is in place and carries the DentalOffice note, registers the service when it is
// missing, starts it and waits for the port. No error means 30223 answered.
//
// Overlapping repairs in one process (the watchdog and a remote repair) run one after the other:
// otherwise one could read the config while another rewrites it, or both could try to create the
// service and the second creation would fail.
Status RepairOpenDentalAPIService(Logger& logger);

// The service's own OpenDentalWebConfig.xml (copied from configSourcePath when missing), with the
// DentalOffice note added when needed. Returns its path.
Result<std::string> ensureAPIServiceConfig(Logger& logger, const std::string& apiServiceExePath,
                                           const std::string& configSourcePath);

struct ConfigEdit {
  std::string content;
  bool changed = false;
};

// Byte-level: inserts "\r\n  <Note>DentalOffice</Note>" after the first "</DatabaseType>" unless
// the note is already anywhere in the text. Pure.
Result<ConfigEdit> ensureDentalOfficeNoteInConfig(std::string_view content);

// sc.exe create OpenDentalAPIService binPath= "\"<exe>\"" start= auto DisplayName= OpenDentalAPIService
Status createOpenDentalAPIService(Logger& logger, const std::string& exePath);

}  // namespace connector
