// The preflight: its report, checkpoint lines and recommendation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/connector/config.h"
#include "internal/connector/preflight.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

using namespace connector;

namespace {

const std::string kRule1 =
    "OpenDental API Service is available on port 30223. This is the durable path for ElvoDental Connect.";
const std::string kRule2 =
    "OpenDental API Service files are present but the stable API is not live. Run repair to install or start the "
    "30223 service.";
const std::string kRule3 =
    "Only the workstation Local API on port 30222 is available. This is fragile and only stays alive while "
    "OpenDental.exe remains open.";
const std::string kRule4 =
    "OpenDental components are present, but neither 30223 nor 30222 is listening. Verify API is enabled and "
    "install/start OpenDentalAPIService.";
const std::string kRule5 =
    "OpenDental API components were not detected. Confirm this is the actual OpenDental server and that API support "
    "is installed.";

PreflightReport withExe(PreflightReport r, std::string config, std::string source) {
  r.APIServiceExePath = "C:\\PF\\Open Dental\\OpenDentalAPIService\\OpenDentalAPIService.exe";
  r.APIServiceConfigPath = std::move(config);
  r.ConfigSourcePath = std::move(source);
  return r;
}

TEST(Recommendations, FirstMatchingRuleGivesTheOneText) {
  PreflightReport none;
  PreflightReport stable;
  stable.StableAPIListening = true;
  PreflightReport localOnly;
  localOnly.LocalAPIListening = true;
  PreflightReport registeredOnly;
  registeredOnly.APIService = {"OpenDentalAPIService", true, true, "START_TYPE         : 2   AUTO_START"};
  PreflightReport configOnly;
  configOnly.ConfigSourcePath = "C:\\x\\OpenDentalWebConfig.xml";
  PreflightReport process;
  process.OpenDentalServiceProcess = true;

  const struct {
    const char* name;
    PreflightReport report;
    std::string want;
  } cases[] = {
      {"stable API listening", stable, kRule1},
      {"stable API listening beats repairable files", withExe(stable, "c", "c"), kRule1},
      {"files present, nothing listening", withExe(none, "c", "c"), kRule2},
      {"files present with only a config source", withExe(none, "", "s"), kRule2},
      {"repairable files beat the local API", withExe(localOnly, "", "s"), kRule2},
      {"local API only", localOnly, kRule3},
      {"executable without any config is only a signal", withExe(localOnly, "", ""), kRule3},
      {"executable without config, nothing listening", withExe(none, "", ""), kRule4},
      {"a process", process, kRule4},
      {"registration is not a signal", registeredOnly, kRule5},
      {"a config source alone is not a signal", configOnly, kRule5},
      {"nothing", none, kRule5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Recommendations(c.report), std::vector<std::string>{c.want});
  }
}

TEST(LogPreflight, FiveCheckpointsAndTheRecommendation) {
  PreflightReport everything = withExe({}, "/od/svc/OpenDentalWebConfig.xml", "/od/econ/OpenDentalWebConfig.xml");
  everything.LocalAPIListening = true;
  everything.APIService = {"OpenDentalAPIService", true, false, "START_TYPE         : 3   DEMAND_START"};
  everything.OpenDentalProcess = everything.EConnectorProcess = true;
  everything.OpenDentalServiceProcess = everything.APIServiceProcess = true;

  PreflightReport sameConfig = withExe({}, "/od/svc/OpenDentalWebConfig.xml", "/od/svc/OpenDentalWebConfig.xml");
  sameConfig.StableAPIListening = true;
  sameConfig.APIService = {"OpenDentalAPIService", true, true, ""};
  sameConfig.EConnectorProcess = true;
  sameConfig.APIServiceProcess = true;

  PreflightReport sourceOnly = withExe({}, "", "/od/econ/OpenDentalWebConfig.xml");
  sourceOnly.APIService = {"OpenDentalAPIService", true, true, "START_TYPE : 2 AUTO_START"};

  const struct {
    const char* name;
    PreflightReport report;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing found",
       {},
       {"checkpoint 1/5 - OpenDental API Service (30223): NOT DETECTED",
        "checkpoint 2/5 - OpenDental Local API (30222): NOT DETECTED",
        "checkpoint 3/5 - OpenDentalAPIService Windows service: not installed",
        "checkpoint 4/5 - OpenDental processes: none detected",
        "checkpoint 5/5 - OpenDental API service files: not found", "recommendation: " + kRule5}},
      {"everything but the stable port",
       everything,
       {"checkpoint 1/5 - OpenDental API Service (30223): NOT DETECTED",
        "checkpoint 2/5 - OpenDental Local API (30222): PASS",
        "checkpoint 3/5 - OpenDentalAPIService Windows service: installed (START_TYPE         : 3   DEMAND_START)",
        "checkpoint 4/5 - OpenDental processes: OpenDental.exe, OpenDentalEConnector, OpenDentalService, "
        "OpenDentalAPIService",
        "checkpoint 5/5 - OpenDental API service files: exe=" + everything.APIServiceExePath +
            " | config=/od/svc/OpenDentalWebConfig.xml | source=/od/econ/OpenDentalWebConfig.xml",
        "recommendation: " + kRule2}},
      {"the service's own config is the source: no source item; running without start type",
       sameConfig,
       {"checkpoint 1/5 - OpenDental API Service (30223): PASS",
        "checkpoint 2/5 - OpenDental Local API (30222): NOT DETECTED",
        "checkpoint 3/5 - OpenDentalAPIService Windows service: running",
        "checkpoint 4/5 - OpenDental processes: OpenDentalEConnector, OpenDentalAPIService",
        "checkpoint 5/5 - OpenDental API service files: exe=" + sameConfig.APIServiceExePath +
            " | config=/od/svc/OpenDentalWebConfig.xml",
        "recommendation: " + kRule1}},
      {"source without own config",
       sourceOnly,
       {"checkpoint 1/5 - OpenDental API Service (30223): NOT DETECTED",
        "checkpoint 2/5 - OpenDental Local API (30222): NOT DETECTED",
        "checkpoint 3/5 - OpenDentalAPIService Windows service: running (START_TYPE : 2 AUTO_START)",
        "checkpoint 4/5 - OpenDental processes: none detected",
        "checkpoint 5/5 - OpenDental API service files: exe=" + sourceOnly.APIServiceExePath +
            " | source=/od/econ/OpenDentalWebConfig.xml",
        "recommendation: " + kRule2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    LogPreflight(log.logger(), c.report);
    std::vector<testsupport::LogLine> want;
    for (const std::string& m : c.want) want.push_back({"INFO", m});
    EXPECT_EQ(log.Lines(), want);
  }
}

TEST(ProcessListing, PlainSubstringTestsInAnyLetterCase) {
  const struct {
    const char* name;
    std::string listing;
    OpenDentalProcesses want;
  } cases[] = {
      {"empty", "", {}},
      {"typical tasklist rows",
       "Image Name                     PID Session Name        Session#    Mem Usage\n"
       "========================= ======== ================ =========== ============\n"
       "OpenDental.exe                4242 Console                    1    310,000 K\n"
       "OpenDentalEConnector.exe      5150 Services                   0     90,000 K\n",
       {true, true, false, false}},
      {"upper case", "OPENDENTALAPISERVICE.EXE 12 Services 0 1 K", {false, false, false, true}},
      {"a longer name that begins with OpenDentalService", "opendentalservicehost.exe 1 Services 0 1 K",
       {false, false, true, false}},
      {"the API service does not count as OpenDentalService", "OpenDentalAPIService.exe 1", {false, false, false, true}},
      {"the desktop program needs its .exe", "OpenDental 1", {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenDentalProcesses got = openDentalProcessesInListing(c.listing);
    EXPECT_EQ(got.OpenDental, c.want.OpenDental);
    EXPECT_EQ(got.EConnector, c.want.EConnector);
    EXPECT_EQ(got.OpenDentalService, c.want.OpenDentalService);
    EXPECT_EQ(got.APIService, c.want.APIService);
  }
}

// ---- whole preflights on a simulated machine ------------------------------------------------------

using FakeMachine = testsupport::EHRMachine;

void expectPortsFree() {
  ASSERT_FALSE(IsTCPPortListening(kStableAPIPort)) << "something else listens on 30223";
  ASSERT_FALSE(IsTCPPortListening(kLocalAPIPort)) << "something else listens on 30222";
}

TEST(RunPreflight, MachineStates) {
  expectPortsFree();
  const std::string demand = "START_TYPE         : 3   DEMAND_START";
  const std::string autoStart = "START_TYPE         : 2   AUTO_START";
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    bool stable, local;
    std::string service;    // checkpoint 3 text
    std::string processes;  // checkpoint 4 text
    std::string paths;      // checkpoint 5 text; {exe}, {own}, {econ} stand for the machine's paths
    std::string rule;
  };
  const Case cases[] = {
      {"nothing present", [](FakeMachine&) {}, false, false, "not installed", "none detected", "not found", kRule5},
      {"only the local API listening", [](FakeMachine& m) { m.Listen(kLocalAPIPort); }, false, true,
       "not installed", "none detected", "not found", kRule3},
      {"files but no service, local API listening: repair comes first",
       [](FakeMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.econConfig);
         m.Listen(kLocalAPIPort);
       },
       false, true, "not installed", "none detected", "exe={exe} | source={econ}", kRule2},
      {"service registered but stopped, own config",
       [](FakeMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.ownConfig);
         m.sim.RegisterService("OpenDentalAPIService", "\"" + m.exe + "\"", "demand");
       },
       false, false, "installed (" + demand + ")", "none detected", "exe={exe} | config={own}", kRule2},
      {"service running and listening",
       [](FakeMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.ownConfig);
         m.WriteConfig(m.econConfig);
         m.sim.RegisterService("OpenDentalAPIService", "\"" + m.exe + "\"", "auto");
         m.sim.StartService("OpenDentalAPIService");
         m.sim.SetProcesses({"OpenDental.exe", "OpenDentalEConnector.exe"});
         // The simulated service needs a moment to open its port (longer under the sanitizers).
         for (int i = 0; i < 400 && !IsTCPPortListening(kStableAPIPort); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         ASSERT_TRUE(IsTCPPortListening(kStableAPIPort)) << "the simulated API service did not come up";
       },
       true, false, "running (" + autoStart + ")", "OpenDental.exe, OpenDentalEConnector, OpenDentalAPIService",
       "exe={exe} | config={own}", kRule1},
      {"config only in the eConnector folder, executable deep in a version folder",
       [](FakeMachine& m) {
         m.exe = m.program + "/22.4.10/API/OpenDentalAPIService.exe";
         m.econConfig = m.program + "/22.4.10/OpenDentalEConnector/OpenDentalWebConfig.xml";
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.econConfig);
       },
       false, false, "not installed", "none detected", "exe={exe} | source={econ}", kRule2},
      {"executable without any config, processes running",
       [](FakeMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         m.sim.SetProcesses({"OpenDentalService.exe"});
       },
       false, false, "not installed", "OpenDentalService", "exe={exe}", kRule4},
      {"only the service registration",
       [](FakeMachine& m) { m.sim.RegisterService("OpenDentalAPIService", "\"C:\\gone\\x.exe\"", "auto"); },
       false, false, "installed (" + autoStart + ")", "none detected", "not found", kRule5},
      // sc.exe in another language: the exit code, not the text, says the service is missing. Its
      // configuration has no START_TYPE line to show.
      {"a German Windows without the service, files present",
       [](FakeMachine& m) {
         m.sim.SetLanguage("de");
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.econConfig);
       },
       false, false, "not installed", "none detected", "exe={exe} | source={econ}", kRule2},
      {"a German Windows with the service registered",
       [](FakeMachine& m) {
         m.sim.SetLanguage("de");
         m.sim.RegisterService("OpenDentalAPIService", "\"C:\\gone\\x.exe\"", "auto");
       },
       false, false, "installed", "none detected", "not found", kRule5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    testsupport::LogCapture log;
    auto [report, st] = RunPreflight(log.logger());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(report.StableAPIListening, c.stable);
    EXPECT_EQ(report.LocalAPIListening, c.local);
    EXPECT_EQ(report.APIService.Name, "OpenDentalAPIService");
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{exe}", m.exe}, {"{own}", m.ownConfig},
                                {"{econ}", m.econConfig}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      }
      return text;
    };
    const std::vector<testsupport::LogLine> want = {
        {"INFO", "checkpoint 1/5 - OpenDental API Service (30223): " + formatCheck(c.stable)},
        {"INFO", "checkpoint 2/5 - OpenDental Local API (30222): " + formatCheck(c.local)},
        {"INFO", "checkpoint 3/5 - OpenDentalAPIService Windows service: " + c.service},
        {"INFO", "checkpoint 4/5 - OpenDental processes: " + c.processes},
        {"INFO", "checkpoint 5/5 - OpenDental API service files: " + fill(c.paths)},
        {"INFO", "recommendation: " + c.rule},
    };
    EXPECT_EQ(log.Lines(), want);
  }
}

TEST(RunPreflight, FailuresEndItWithoutLogging) {
  expectPortsFree();
  const struct {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    std::string want;  // prefix of the message
  } cases[] = {
      {"the service query fails",
       [](FakeMachine& m) { m.sim.InjectFailure("sc.exe", "query", "OpenDentalAPIService", 5, "[SC] denied\r\n"); },
       "query OpenDentalAPIService service state: exit status 5 ([SC] denied)"},
      {"tasklist fails", [](FakeMachine& m) { m.sim.InjectFailure("tasklist", "", "", 1, "ERROR: Access denied\r\n"); },
       "tasklist failed: exit status 1"},
      {"the service's config cannot be examined",
       [](FakeMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         fs::create_symlink("OpenDentalWebConfig.xml", m.ownConfig);
       },
       "stat {own}: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    testsupport::LogCapture log;
    auto [report, st] = RunPreflight(log.logger());
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (auto at = want.find("{own}"); at != std::string::npos) want.replace(at, 5, m.ownConfig);
    EXPECT_EQ(st.error().message(), want);
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.message.find("checkpoint"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("recommendation"), std::string::npos) << line.message;
    }
  }
}

}  // namespace
