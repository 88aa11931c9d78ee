#include "tests/support/ehr_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace testsupport {

EHRMachine::EHRMachine() {
  x86 = dir.Join("Program Files (x86)");
  x64 = dir.Join("Program Files");
  fs::create_directories(x86);
  fs::create_directories(x64);
  env.Set("ProgramFiles(x86)", x86);
  env.Set("ProgramFiles", x64);
  env.Set("ProgramW6432", x64);
  program = x64 + "/Open Dental";
  exe = program + "/OpenDentalAPIService/OpenDentalAPIService.exe";
  ownConfig = program + "/OpenDentalAPIService/OpenDentalWebConfig.xml";
  econConfig = program + "/OpenDentalEConnector/OpenDentalWebConfig.xml";
}

void EHRMachine::Listen(int port) {
  listeners.push_back(std::make_unique<PortListener>(port));
  EXPECT_TRUE(listeners.back()->ok()) << listeners.back()->error();
}

std::string EHRMachine::DefaultConfig() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConnectionSettings>\n  <DatabaseType>MySql</DatabaseType>\n"
         "  <DatabaseConnection>Server=localhost;Database=opendental;User Id=root</DatabaseConnection>\n"
         "</ConnectionSettings>\n";
}

void EHRMachine::WriteConfig(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void EHRMachine::InstallAPIServiceExe(const std::string& path) { WinSim::InstallToolCopy(path); }

}  // namespace testsupport
