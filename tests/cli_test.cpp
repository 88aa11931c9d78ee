// The commands an IT provider's scripts run (install, status, uninstall), against the simulated
// cloud (devcloud) and the simulated Windows tools (winsim). The commands run in this process, with
// the built elvoconnect as the managed copy, so the background service winsim starts is the real
// program; the uninstall from the installed copy runs that copy as a process of its own.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/connector/cli.h"
#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/uninstall_entry.h"
#include "internal/connector/version.h"
#include "tests/support/child_process.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tools/devcloud/devcloud_server.h"

namespace fs = std::filesystem;
using namespace connector;
using namespace std::chrono_literals;

namespace {

const std::string kReady = "ELVO-CLI1-00000001";
const std::string kOther = "ELVO-CLI2-00000002";
const std::string kUnprovisioned = "ELVO-CLI3-00000003";
const std::string kAssigned = "ELVO-CLI4-00000004";
const std::string kSlowKey = "ELVO-CLI5-00000005";  // the key works only after many checks
const std::string kPractice = "Bright Smiles Dental";
const std::string kOtherPractice = "Harbor Family Dentistry";

// What one command printed and how it ended.
struct ran {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string runLogs(const std::string& root) {
  std::string text;
  if (!fs::is_directory(root + "/logs")) return text;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root + "/logs")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n.starts_with("elvodental-connect-")) text += ReadFile(root + "/logs/" + n).value_or("");
  }
  return text;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    Timing t = timing();
    t.servicePause = 20ms;
    t.renameRetryUnit = 10ms;
    t.portPollInterval = 100ms;
    t.harvestDeadline = 2s;
    t.customerKeyPoll = 20ms;
    t.customerKeyWaitMinute = 300ms;
    scoped.emplace(t);

    managementPort = testsupport::FreeLoopbackPort();
    devcloud::Scenario sc;
    sc.Seed = 20261217;
    sc.TunnelClient = devcloud::FileDownload{.File = testsupport::WinSim::WinsimExe()};
    auto code = [&](const std::string& c, const std::string& practice, const std::string& status) {
      devcloud::SetupCode sc1;
      sc1.Code = c;
      sc1.PracticeName = practice;
      sc1.TunnelHostname = "bright-smiles.tunnel.example";
      sc1.CustomerKeyStatus = status;
      sc1.ManagementPort = managementPort;
      return sc1;
    };
    sc.Codes.push_back(code(kReady, kPractice, "ready"));
    sc.Codes.push_back(code(kOther, kOtherPractice, "ready"));
    sc.Codes.push_back(code(kUnprovisioned, kPractice, "unprovisioned"));
    sc.Codes.push_back(code(kAssigned, kPractice, "assigned"));
    auto slow = code(kSlowKey, kPractice, "ready");
    slow.ValidateOkAfter = 1000000;
    sc.Codes.push_back(slow);
    cloud = std::make_unique<devcloud::Server>(sc);
    ASSERT_TRUE(cloud->Start());

    root = dir.Join("ProgramData/ElvoDental Connect");
    options.defaultInstallRoot = root;
    options.apiBase = cloud->BaseURL();
    options.cloudflaredURL = cloud->TunnelClientURL();
    options.cloudflaredSHA256 = cloud->TunnelClientSHA256();
    options.supportEmail = "support@example.test";
    options.managedBinarySource = ELVO_EXE;
    options.isAdmin = [] { return true; };
    options.out = [this](std::string_view s) { out.append(s); };
    options.err = [this](std::string_view s) { err.append(s); };
  }

  // An office server with the EHR's API service running; its database cannot be reached, which
  // only costs the install the harvest's details.
  void office() {
    machine = std::make_unique<testsupport::EHRMachine>();
    machine->InstallAPIServiceExe(machine->exe);
    machine->WriteConfig(machine->ownConfig,
                         "<?xml version=\"1.0\"?>\n<ConnectionSettings><DatabaseType>MySql</DatabaseType>"
                         "<DatabaseConnection>Server=127.0.0.1;Port=" +
                             std::to_string(testsupport::FreeLoopbackPort()) +
                             ";Database=opendental;User Id=root</DatabaseConnection></ConnectionSettings>\n");
    machine->sim.RegisterService("OpenDentalAPIService", "\"" + machine->exe + "\"");
    machine->sim.StartService("OpenDentalAPIService");
    ASSERT_TRUE(testsupport::Eventually([] { return IsTCPPortListening(kStableAPIPort); }));
  }

  ran run(int (*command)(const std::vector<std::string>&, const CommandLineOptions&),
          const std::vector<std::string>& args) {
    out.clear();
    err.clear();
    const int code = command(args, options);
    return ran{code, out, err};
  }
  ran install(const std::vector<std::string>& args) { return run(RunInstallCommand, args); }
  ran status(const std::vector<std::string>& args) { return run(RunStatusCommand, args); }
  ran uninstall(const std::vector<std::string>& args) { return run(RunUninstallCommand, args); }

  // Waits until the installed daemon answers its management API.
  bool daemonAnswers() {
    return testsupport::Eventually([&] {
      auto doc = ParseJSON(status({"--json"}).out);
      return doc && (*doc)["daemonAnswers"] == true;
    }, 20s);
  }

  size_t requestsTo(const std::string& path) const { return cloud->RequestsTo(path).size(); }

  std::optional<ScopedTiming> scoped;
  // The installed daemon and an uninstall run as programs of their own: their pauses shortened
  // too, and a watchdog pass every 300 ms.
  testsupport::ScopedEnv programTiming{"ELVO_TIMING", "servicePause=20,renameRetryUnit=10,watchdogInterval=300"};
  int managementPort = 0;
  std::unique_ptr<devcloud::Server> cloud;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::EHRMachine> machine;
  std::string root;
  CommandLineOptions options;
  std::string out, err;
};

TEST_F(CommandLine, UsageErrorsEndWithTwoAndChangeNothing) {
  using cmd = int (*)(const std::vector<std::string>&, const CommandLineOptions&);
  const struct {
    const char* name;
    cmd command;
    std::vector<std::string> args;
    std::string problem;  // the first line on standard error
  } cases[] = {
      // install: the code
      {"no code", RunInstallCommand, {}, "--setup-code is required"},
      {"code without value", RunInstallCommand, {"--setup-code"}, "flag needs an argument: -setup-code"},
      {"code too short", RunInstallCommand, {"--setup-code", "ELVO-12"}, "the setup code must have 12 to 16 letters and digits"},
      {"code too long", RunInstallCommand, {"--setup-code", "ELVO-CLI1-000000011"},
       "the setup code must have 12 to 16 letters and digits"},
      // install: the other flags
      {"wait not a number", RunInstallCommand, {"--setup-code", kReady, "--wait-for-customer-key", "soon"},
       "--wait-for-customer-key must be a number of minutes from 0 to 1440"},
      {"wait negative", RunInstallCommand, {"--setup-code", kReady, "--wait-for-customer-key=-5"},
       "--wait-for-customer-key must be a number of minutes from 0 to 1440"},
      {"wait more than a day", RunInstallCommand, {"--setup-code", kReady, "--wait-for-customer-key", "1441"},
       "--wait-for-customer-key must be a number of minutes from 0 to 1440"},
      {"relative root", RunInstallCommand, {"--setup-code", kReady, "--install-root", "ElvoDental"},
       "install root must be an absolute path"},
      {"api base not a URL", RunInstallCommand, {"--setup-code", kReady, "--api-base", "not a url"}, "--api-base: "},
      {"switch with a value", RunInstallCommand, {"--setup-code", kReady, "--reinstall=maybe"},
       "invalid boolean value \"maybe\" for -reinstall: parse error"},
      {"unknown flag", RunInstallCommand, {"--setup-code", kReady, "--quiet"}, "flag provided but not defined: -quiet"},
      {"stray argument", RunInstallCommand, {"--setup-code", kReady, "now"}, "unexpected argument: now"},
      // status
      {"status unknown flag", RunStatusCommand, {"--verbose"}, "flag provided but not defined: -verbose"},
      {"status json with a value", RunStatusCommand, {"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {"status root without value", RunStatusCommand, {"--install-root"}, "flag needs an argument: -install-root"},
      {"status stray argument", RunStatusCommand, {"--json", "all"}, "unexpected argument: all"},
      // uninstall
      {"uninstall stray argument", RunUninstallCommand, {"now"}, "unexpected argument: now"},
      {"uninstall relative root", RunUninstallCommand, {"--install-root", "x"}, "install root must be an absolute path"},
      {"uninstall unknown flag", RunUninstallCommand, {"--force"}, "flag provided but not defined: -force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ran r = run(c.command, c.args);
    EXPECT_EQ(r.exitCode, kExitUsage);
    EXPECT_TRUE(r.err.starts_with(c.problem)) << r.err;
    EXPECT_NE(r.err.find("Usage: elvoconnect "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST_F(CommandLine, HelpListsTheExitCodes) {
  using cmd = int (*)(const std::vector<std::string>&, const CommandLineOptions&);
  const struct {
    const char* name;
    cmd command;
    std::string codeLine;
  } cases[] = {
      {"install", RunInstallCommand, "  3  installed, but the customer key was not confirmed"},
      {"status", RunStatusCommand, "  2  not installed under the install root"},
      {"uninstall", RunUninstallCommand, "  0  uninstalled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* flag : {"-h", "--help"}) {
      const ran r = run(c.command, {flag});
      EXPECT_EQ(r.exitCode, kExitOK);
      EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.codeLine), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(CommandLine, WithoutAdministratorRightsNothingRuns) {
  options.isAdmin = [] { return false; };
  const ran results[] = {install({"--setup-code", kReady}), status({}), uninstall({})};
  for (const ran& r : results) {
    EXPECT_EQ(r.exitCode, kExitFailed);
    EXPECT_EQ(r.err, "run this from an elevated prompt or as SYSTEM\n");
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(cloud->Requests().empty());
}

// Settings starts the uninstall string with the clicking user's rights and no console: only then
// does the uninstall ask for elevation, as the setup window does; a script gets exit code 1.
TEST_F(CommandLine, UninstallWithoutRightsAsksForThemOnlyWithNoOutput) {
  options.isAdmin = [] { return false; };
  const struct {
    const char* name;
    bool hasOutput;
    bool relaunchStarts;
    int exitCode;
    int relaunches;
  } cases[] = {
      {"from Settings", false, true, kExitOK, 1},
      {"from Settings, elevation cannot start", false, false, kExitFailed, 1},
      {"from a console or a script", true, true, kExitFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int relaunches = 0;
    options.hasOutput = c.hasOutput;
    options.relaunchElevated = [&] {
      ++relaunches;
      return c.relaunchStarts;
    };
    const ran r = uninstall({});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(relaunches, c.relaunches);
    EXPECT_FALSE(fs::exists(root));
  }
  // Install and status never ask.
  int relaunches = 0;
  options.hasOutput = false;
  options.relaunchElevated = [&] { return ++relaunches > 0; };
  EXPECT_EQ(install({"--setup-code", kReady}).exitCode, kExitFailed);
  EXPECT_EQ(status({}).exitCode, kExitFailed);
  EXPECT_EQ(relaunches, 0);
}

TEST_F(CommandLine, InstallRerunOtherCodeAndReinstall) {
  office();
  const auto c = *cloud->Code(kReady);

  // A code typed in lower case with spaces is sent as the setup window sends it.
  ran r = install({"--setup-code", "elvo cli1 00000001"});
  ASSERT_EQ(r.exitCode, kExitOK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Practice: " + kPractice + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Tunnel host name: bright-smiles.tunnel.example\n"), std::string::npos) << r.out;
  // Not a console: the key only by its last four characters.
  EXPECT_NE(r.out.find("Customer key: \u2026" + c.CustomerKey.substr(c.CustomerKey.size() - 4)), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(c.CustomerKey), std::string::npos);
  EXPECT_NE(r.out.find("  2. Click Advanced Setup \u2192 API\n"), std::string::npos) << r.out;
  auto cfg = LoadAgentConfig(root);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Code, kReady);
  ASSERT_TRUE(testsupport::Eventually([&] { return machine->sim.ServicePid("ElvoDentalConnect") > 0; }));

  // The Apps & Features entry (the simulated machine's stand-in for the registry key).
  auto entry = ParseJSON(ReadFile(machine->sim.StateDir() + "/uninstall-entry.json").value_or(""));
  ASSERT_TRUE(entry);
  const std::string uninstallLine = "\"" + root + "/bin/elvoconnect.exe\" uninstall --install-root \"" + root + "\"";
  EXPECT_EQ((*entry)["DisplayName"], "ElvoDental Connect");
  EXPECT_EQ((*entry)["DisplayVersion"], CurrentVersion());
  EXPECT_EQ((*entry)["Publisher"], "ElvoDental");
  EXPECT_EQ((*entry)["InstallLocation"], root);
  EXPECT_EQ((*entry)["DisplayIcon"], root + "/bin/elvoconnect.exe");
  EXPECT_EQ((*entry)["UninstallString"], uninstallLine);
  EXPECT_EQ((*entry)["QuietUninstallString"], uninstallLine);
  EXPECT_EQ((*entry)["NoModify"], 1);
  EXPECT_EQ((*entry)["NoRepair"], 1);
  // bin holds the program and the tunnel client, both copies of real programs: far more than 100 KB.
  EXPECT_GT((*entry)["EstimatedSize"].get<int64_t>(), 100);

  // Every step is a line of the run log (and so of standard output), and the code is in none of it.
  const std::string log = runLogs(root);
  for (const std::string line : {"[INFO] 2% preflight running: Getting ready\u2026\n",
                                 "[INFO] 35% download done: Downloading secure tunnel\u2026\n",
                                 "[INFO] 100% complete done: Connected\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find(kReady), std::string::npos);
  EXPECT_EQ(log.find(c.CustomerKey), std::string::npos);

  // The same code again, with the daemon answering: nothing resolved or activated.
  ASSERT_EQ(requestsTo("/api/resolve"), 1u);
  ASSERT_TRUE(daemonAnswers());
  r = install({"--setup-code", kReady});
  EXPECT_EQ(r.out, "already installed for " + kPractice + "\n");
  EXPECT_EQ(r.exitCode, kExitOK);
  EXPECT_EQ(requestsTo("/api/resolve"), 1u);
  EXPECT_EQ(requestsTo("/api/activated"), 1u);

  // Another practice's code is refused without --reinstall, before anything is asked of the cloud.
  r = install({"--setup-code", kOther});
  EXPECT_EQ(r.exitCode, kExitFailed);
  EXPECT_NE(r.err.find("already installed here for " + kPractice), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--reinstall"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kReady), std::string::npos) << "the installed code is masked: " << r.err;
  EXPECT_EQ(requestsTo("/api/resolve"), 1u);
  EXPECT_EQ(LoadAgentConfig(root)->Code, kReady);

  // With --reinstall it replaces the install.
  r = install({"--setup-code", kOther, "--reinstall"});
  ASSERT_EQ(r.exitCode, kExitOK) << r.err;
  EXPECT_NE(r.out.find("Practice: " + kOtherPractice + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(requestsTo("/api/resolve"), 2u);
  EXPECT_EQ(LoadAgentConfig(root)->Code, kOther);
  EXPECT_EQ(LoadAgentConfig(root)->PracticeName, kOtherPractice);

  // --reinstall with the installed code installs again all the same (the way to see the customer
  // key once more).
  ASSERT_TRUE(daemonAnswers());
  r = install({"--setup-code", kOther, "--reinstall"});
  ASSERT_EQ(r.exitCode, kExitOK) << r.err;
  EXPECT_TRUE(r.out.starts_with("installing again over the install for " + kOtherPractice)) << r.out;
  EXPECT_EQ(requestsTo("/api/resolve"), 3u);
}

TEST_F(CommandLine, SameCodeWithTheDaemonDownInstallsAgain) {
  office();
  ASSERT_EQ(install({"--setup-code", kAssigned}).exitCode, kExitOK) << err;
  ASSERT_TRUE(daemonAnswers());
  ASSERT_TRUE(machine->sim.Sc({"stop", "ElvoDentalConnect"}));
  ASSERT_TRUE(testsupport::Eventually([&] { return machine->sim.ServicePid("ElvoDentalConnect") == 0; }));

  const ran r = install({"--setup-code", kAssigned});
  ASSERT_EQ(r.exitCode, kExitOK) << r.err;
  EXPECT_TRUE(r.out.starts_with("installed for " + kPractice + ", but its background service does not answer"))
      << r.out;
  EXPECT_NE(r.out.find("The customer key is already added in Open Dental.\n"), std::string::npos) << r.out;
  EXPECT_EQ(requestsTo("/api/resolve"), 2u);
  EXPECT_GT(machine->sim.ServicePid("ElvoDentalConnect"), 0);
}

TEST_F(CommandLine, ConsoleOutputShowsTheWholeKey) {
  office();
  options.consoleOutput = true;
  const ran r = install({"--setup-code", kReady});
  ASSERT_EQ(r.exitCode, kExitOK) << r.err;
  EXPECT_NE(r.out.find("Customer key: " + cloud->Code(kReady)->CustomerKey + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(runLogs(root).find(cloud->Code(kReady)->CustomerKey), std::string::npos);
}

TEST_F(CommandLine, FailedOrRefusedInstallsEndWithOne) {
  office();
  const struct {
    const char* name;
    std::string code;
    std::string stderrStart;
  } cases[] = {
      // The resolution's own message; the code the cloud did not know is not repeated in it.
      {"unknown code", "ELVO-NOPE-00000009", "resolve failed with status 404: setup code not found\n"},
      {"unprovisioned practice", kUnprovisioned,
       "Your ElvoDental account for " + kPractice + " isn't fully set up on our end yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ran r = install({"--setup-code", c.code});
    EXPECT_EQ(r.exitCode, kExitFailed);
    EXPECT_TRUE(r.err.starts_with(c.stderrStart)) << r.err;
    EXPECT_EQ(r.err.find(c.code), std::string::npos);
    EXPECT_FALSE(fs::exists(AgentConfigPath(root)));
    EXPECT_FALSE(machine->sim.Service("ElvoDentalConnect"));
    EXPECT_FALSE(machine->sim.Service("cloudflared"));
  }
  EXPECT_TRUE(cloud->RequestsTo("/api/activated").empty());
}

// A cloud that repeats the code in its refusal: the code is masked on standard error and in the log.
TEST_F(CommandLine, ACodeTheCloudRepeatsIsMasked) {
  office();
  devcloud::Fault fault;
  fault.Status = 404;
  fault.Body = R"({"error":"setup code )" + kReady + R"( is not known"})";
  cloud->SetFault("/api/resolve", fault);
  const ran r = install({"--setup-code", kReady});
  EXPECT_EQ(r.exitCode, kExitFailed);
  // The refusal's text is the cloud's, with the code taken out of it (the client's redaction of
  // quoted bodies comes first; the command's mask would show its last four characters).
  EXPECT_EQ(r.err, "resolve failed with status 404: setup code [REDACTED] is not known\n");
  const std::string log = runLogs(root);
  EXPECT_NE(log.find("[ERROR] 13% resolve error: resolve failed with status 404: setup code [REDACTED] is not known\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(r.err.find(kReady), std::string::npos) << r.err;
  EXPECT_EQ(log.find(kReady), std::string::npos) << log;
}

TEST_F(CommandLine, WaitingForTheCustomerKey) {
  office();
  const struct {
    const char* name;
    std::string code;
    int exitCode;
    std::string last;  // the end of standard output or standard error
  } cases[] = {
      {"confirmed", kReady, kExitOK, "Connected to Open Dental\n"},
      {"never confirmed", kSlowKey, kExitKeyNotConfirmed,
       "the customer key was not confirmed in Open Dental within 1 minute\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ran r = install({"--setup-code", c.code, "--wait-for-customer-key", "1", "--reinstall"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE((c.exitCode == kExitOK ? r.out : r.err).ends_with(c.last)) << r.out << r.err;
    // Installed either way.
    EXPECT_EQ(LoadAgentConfig(root).value_or(AgentConfig{}).Code, c.code);
  }
}

TEST_F(CommandLine, StatusExitCodes) {
  // Nothing installed.
  ran r = status({});
  EXPECT_EQ(r.exitCode, kExitNotInstalled);
  EXPECT_EQ(r.out, "ElvoDental Connect is not installed in " + root + "\n");

  office();
  ASSERT_EQ(install({"--setup-code", kReady}).exitCode, kExitOK) << err;
  // The daemon answers once it has started, and reports both services running after its first pass.
  ASSERT_TRUE(testsupport::Eventually([&] { return status({}).exitCode == kExitOK; }, 20s)) << out << err;
  r = status({});
  EXPECT_NE(r.out.find("Background service: running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Secure tunnel (cloudflared): running\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EHR API service: running\n"), std::string::npos) << r.out;
  r = status({"--json"});
  EXPECT_EQ(r.exitCode, kExitOK);
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["installed"], true);
  EXPECT_EQ((*doc)["daemonAnswers"], true);
  EXPECT_EQ((*doc)["status"]["config"]["practiceName"], kPractice);
  EXPECT_EQ(r.out.find(cloud->Code(kReady)->ManagementToken), std::string::npos);

  // The EHR API service down: the daemon answers, and says so.
  ASSERT_TRUE(machine->sim.Sc({"stop", "OpenDentalAPIService"}));
  machine->sim.InjectFailure("sc.exe", "start", "OpenDentalAPIService", 1053);
  ASSERT_TRUE(testsupport::Eventually([&] { return status({}).exitCode == kExitFailed; }, 20s)) << out;

  r = status({});
  EXPECT_NE(r.out.find("EHR API service: not running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Warnings and errors:\n  "), std::string::npos) << r.out;

  // The daemon's start and its journal's warnings and errors went to the Event Log, through the
  // source it registered (the simulated machine's stand-in for both).
  auto source = ParseJSON(ReadFile(machine->sim.StateDir() + "/eventlog-source.json").value_or(""));
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["source"], "ElvoDentalConnect");
  EXPECT_EQ((*source)["EventMessageFile"], root + "/bin/elvoconnect.exe");
  std::vector<int> ids;
  for (const std::string& line : Split(ReadFile(machine->sim.StateDir() + "/eventlog.jsonl").value_or(""), '\n')) {
    if (line.empty()) continue;
    auto ev = ParseJSON(line);
    ASSERT_TRUE(ev) << line;
    ids.push_back((*ev)["id"].get<int>());
    const int id = ids.back();
    EXPECT_TRUE(id == 1000 || id == 2000 || id == 3000) << line;
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 1000);
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), 2000) != ids.end() ||
              std::find(ids.begin(), ids.end(), 3000) != ids.end());

  // The daemon down.
  ASSERT_TRUE(machine->sim.Sc({"stop", "ElvoDentalConnect"}));
  r = status({"--json"});
  EXPECT_EQ(r.exitCode, kExitFailed);
  doc = ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["daemonAnswers"], false);
  EXPECT_TRUE((*doc)["error"].is_string());
  r = status({});
  EXPECT_EQ(r.exitCode, kExitFailed);
  EXPECT_NE(r.out.find("Background service: not answering"), std::string::npos) << r.out;
}

// Windows does not delete the file of a running program (it may be renamed): the stand-in is a
// record lock this test holds on the installed copy while that copy runs the uninstall.
TEST_F(CommandLine, UninstallStartedFromTheInstalledCopy) {
  office();
  ASSERT_EQ(install({"--setup-code", kReady}).exitCode, kExitOK) << err;
  ASSERT_TRUE(fs::exists(machine->sim.StateDir() + "/uninstall-entry.json"));
  ASSERT_TRUE(daemonAnswers());
  ASSERT_TRUE(fs::exists(machine->sim.StateDir() + "/eventlog-source.json"));
  const std::string installed = root + "/bin/elvoconnect.exe";
  ASSERT_TRUE(fs::exists(installed));

  testsupport::TempDir work;
  const int fd = ::open(installed.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  const auto r = testsupport::RunProcess({installed, "uninstall", "--install-root", root}, work.path(), 60s,
                                         {{"TMPDIR", work.path()}});
  ::close(fd);

  ASSERT_TRUE(r.exitCode);
  EXPECT_EQ(*r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[INFO] 100% complete done: Uninstalled\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(root + "/bin"));
  EXPECT_FALSE(fs::exists(root + "/config"));
  EXPECT_TRUE(fs::is_directory(root + "/logs"));
  EXPECT_FALSE(machine->sim.Service("ElvoDentalConnect"));
  EXPECT_FALSE(machine->sim.Service("cloudflared"));
  EXPECT_FALSE(fs::exists(machine->sim.StateDir() + "/uninstall-entry.json"));
  EXPECT_FALSE(fs::exists(machine->sim.StateDir() + "/eventlog-source.json"));
  // The moved copy sits in the temporary folder; the host has no removal at restart, and the lock
  // stood for the running program until it ended.
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(work.path())) {
    if (e.path().filename().string().starts_with("elvoconnect-uninstall-")) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

// A daemon that cannot even read its configuration says so in the Event Log (ID 1002), as the
// service manager's own entries would not.
TEST(EventLog, AStartThatFailsBeforeTheDaemonRunsIsReported) {
  testsupport::WinSim sim;
  testsupport::TempDir root;
  testsupport::TempDir work;
  const auto r = testsupport::RunProcess({ELVO_EXE, "daemon", "--install-root", root.path()}, work.path(), 30s);
  ASSERT_TRUE(r.exitCode);
  EXPECT_EQ(*r.exitCode, 1);
  const std::string events = ReadFile(sim.StateDir() + "/eventlog.jsonl").value_or("");
  auto ev = ParseJSON(events.substr(0, events.find('\n')));
  ASSERT_TRUE(ev) << events;
  EXPECT_EQ((*ev)["id"], 1002);
  EXPECT_EQ((*ev)["message"], "ElvoDental Connect daemon could not start: " + r.err.substr(0, r.err.size() - 1));
}

TEST(UninstallEntryLine, EachPathStaysOneArgument) {
  const struct {
    const char* name;
    std::string root;
    std::string want;  // the uninstall string; empty: refused
  } cases[] = {
      {"plain", "C:\\ProgramData\\ElvoDental Connect",
       "\"C:\\bin\\elvoconnect.exe\" uninstall --install-root \"C:\\ProgramData\\ElvoDental Connect\""},
      // A backslash before the closing quote would escape it.
      {"trailing backslash", "D:\\Connect\\",
       "\"C:\\bin\\elvoconnect.exe\" uninstall --install-root \"D:\\Connect\\\\\""},
      {"a drive's root", "D:\\", "\"C:\\bin\\elvoconnect.exe\" uninstall --install-root \"D:\\\\\""},
      {"double quote", "D:\\a\" --other \"b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = BuildUninstallEntry(c.root, "C:\\bin\\elvoconnect.exe", 2048);
    if (c.want.empty()) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->UninstallString, c.want);
    EXPECT_EQ(e->QuietUninstallString, c.want);
    EXPECT_EQ(e->EstimatedSize, 2u);
  }
}

}  // namespace
