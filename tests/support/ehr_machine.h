#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/port_listener.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace testsupport {

// One simulated office server for the EHR tests: winsim's sc.exe and tasklist on PATH, the Program
// Files roots in a temp folder (named by ProgramFiles(x86), ProgramFiles and ProgramW6432), and
// listeners on ports when a test asks for them. The usual Open Dental paths are precomputed; a test
// may change them before it creates the files.
class EHRMachine {
 public:
  EHRMachine();

  // A socket listening on 127.0.0.1:port for the life of the machine; fails the test when busy.
  void Listen(int port);
  // A web config file with a database type element (no note).
  void WriteConfig(const std::string& path, const std::string& content = DefaultConfig());
  // A copy of winsim at path, so that it runs as the EHR's API service when started.
  static void InstallAPIServiceExe(const std::string& path);
  static std::string DefaultConfig();

  TempDir dir;
  EnvOverride env;
  WinSim sim;
  std::vector<std::unique_ptr<PortListener>> listeners;
  std::string x86, x64;      // the two Program Files roots
  std::string program;       // x64/Open Dental
  std::string exe;           // program/OpenDentalAPIService/OpenDentalAPIService.exe
  std::string ownConfig;     // the config beside exe
  std::string econConfig;    // program/OpenDentalEConnector/OpenDentalWebConfig.xml
};

}  // namespace testsupport
