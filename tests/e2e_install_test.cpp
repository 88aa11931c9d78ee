// Complete installs through the install orchestrator, against the simulated cloud (devcloud), the
// simulated Windows tools (winsim) with a simulated EHR, and the MariaDB test server as the EHR's
// database. The program that gets installed is the built elvoconnect: winsim's service manager
// really starts it as the background service, and the test talks to it over HTTP.

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/install.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/service_security.h"
#include "internal/connector/timing.h"
#include "internal/connector/uninstall.h"
#include "internal/connector/version.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/mysql_server.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/tempdir.h"
#include "tools/devcloud/devcloud_server.h"

namespace fs = std::filesystem;
using namespace connector;
using namespace std::chrono_literals;
using testsupport::Ev;

namespace {

const std::string kReady = "ELVO-E2E1-00000001";
const std::string kAssigned = "ELVO-E2E2-00000002";
const std::string kUnprovisioned = "ELVO-E2E3-00000003";
const std::string kNoOrganization = "ELVO-E2E4-00000004";
const std::string kNoManagementPort = "ELVO-E2E5-00000005";
const std::string kPracticeName = "Bright Smiles <Dental> & Co";

// Every event of a completed install, in order.
const std::vector<ProgressEvent> kCompleted = {
    Ev("preflight", "running", "Getting ready\u2026", 2),
    Ev("preflight", "done", "Getting ready\u2026", 5),
    Ev("resolve", "running", "Verifying setup code\u2026", 7),
    Ev("resolve", "done", "Verifying setup code\u2026", 13),
    Ev("customer_key_check", "running", "Checking your account\u2026", 15),
    Ev("customer_key_check", "done", "Checking your account\u2026", 18),
    Ev("harvest", "running", "Connecting to your office\u2026", 19),
    Ev("harvest", "done", "Connecting to your office\u2026", 22),
    Ev("download", "running", "Downloading secure tunnel\u2026", 24),
    Ev("download", "done", "Downloading secure tunnel\u2026", 35),
    Ev("service_install", "running", "Setting up secure connection\u2026", 37),
    Ev("service_install", "done", "Setting up secure connection\u2026", 50),
    Ev("service_start", "running", "Starting secure connection\u2026", 52),
    Ev("service_start", "done", "Starting secure connection\u2026", 60),
    Ev("activate", "running", "Activating your account\u2026", 62),
    Ev("activate", "done", "Activating your account\u2026", 70),
    Ev("install_managed_binary", "running", "Installing background service\u2026", 72),
    Ev("install_managed_binary", "done", "Installing background service\u2026", 78),
    Ev("save_config", "running", "Installing background service\u2026", 80),
    Ev("save_config", "done", "Installing background service\u2026", 84),
    Ev("daemon_install", "running", "Installing background service\u2026", 86),
    Ev("daemon_install", "done", "Installing background service\u2026", 92),
    Ev("daemon_start", "running", "Starting background service\u2026", 94),
    Ev("daemon_start", "done", "Starting background service\u2026", 97),
    Ev("complete", "done", "Connected", 100),
};

// The events up to and including the running event of a step, then its error.
std::vector<ProgressEvent> failedAt(const std::string& step, const std::string& message, int percent) {
  std::vector<ProgressEvent> out;
  for (const auto& e : kCompleted) {
    out.push_back(e);
    if (e.Step == step && e.Status == "running") break;
  }
  out.push_back(Ev(step, "error", message, percent));
  return out;
}

std::string webConfig(const std::string& connection) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConnectionSettings>\r\n  <DatabaseType>MySql</DatabaseType>\r\n"
         "  <DatabaseConnection>" +
         connection + "</DatabaseConnection>\r\n</ConnectionSettings>\r\n";
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The install and uninstall run logs under the root, oldest first, as one text.
std::string runLogs(const std::string& root) {
  std::string text;
  for (const auto& name : entries(root + "/logs")) {
    if (name.starts_with("elvodental-connect-")) text += ReadFile(root + "/logs/" + name).value_or("");
  }
  return text;
}

// Every file under a folder, as one text (for secret checks).
std::string everyFile(const std::string& dir) {
  std::string text;
  if (!fs::is_directory(dir)) return text;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) text += ReadFile(e.path().string()).value_or("");
  }
  return text;
}

bool inOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing) {
  size_t at = 0;
  for (const auto& p : parts) {
    const size_t found = text.find(p, at);
    if (found == std::string::npos) {
      *missing = p;
      return false;
    }
    at = found + p.size();
  }
  return true;
}

// Running and not yet a zombie (an ended service process may wait for its reaper a while).
bool processAlive(int pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::string exeOf(int pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : p.string();
}

class InstallE2E : public ::testing::Test {
 public:  // the failure table's arrangements reach into the fixture
  void SetUp() override {
    std::string why;
    auto found = testsupport::FindMySQLTestServer(&why);
    if (!found) {
      GTEST_SKIP() << "the MariaDB test server is not running (eval \"$(scripts/mariadb-test-server.sh start)\"): "
                   << why;
    }
    server = *found;
    db = testsupport::MySQLTestDatabase::Create(server, &why);
    ASSERT_TRUE(db) << why;
    db->Exec(
        "INSERT INTO preference (PrefName, ValueString) VALUES ('RegistrationKey', 'REGKEY-0001-E2E'),"
        " ('PracticeTitle', 'Bright Smiles Dental Office');"
        "INSERT INTO program (ProgName, Enabled) VALUES ('FHIR', 0), ('Xray', 0)");

    Timing t = timing();
    t.servicePause = 20ms;
    t.renameRetryUnit = 10ms;
    t.portPollInterval = 100ms;
    scoped.emplace(t);

    managementPort = testsupport::FreeLoopbackPort();
    devcloud::Scenario sc;
    sc.Seed = 20260703;
    sc.TunnelClient = devcloud::FileDownload{.File = testsupport::WinSim::WinsimExe()};
    auto code = [&](const std::string& c, const std::string& status) {
      devcloud::SetupCode sc1;
      sc1.Code = c;
      sc1.PracticeName = kPracticeName;
      sc1.TunnelHostname = "  bright-smiles.tunnel.example ";
      sc1.CustomerKeyStatus = status;
      sc1.ManagementPort = managementPort;
      return sc1;
    };
    sc.Codes.push_back(code(kReady, "ready"));
    sc.Codes.push_back(code(kAssigned, "assigned"));
    sc.Codes.push_back(code(kUnprovisioned, "unprovisioned"));
    auto noOrg = code(kNoOrganization, "ready");
    noOrg.OrganizationID = "   ";  // present but blank
    sc.Codes.push_back(noOrg);
    auto noPort = code(kNoManagementPort, "ready");
    noPort.ManagementPort = 0;  // the activation answer leaves it out
    sc.Codes.push_back(noPort);
    cloud = std::make_unique<devcloud::Server>(sc);
    ASSERT_TRUE(cloud->Start());
    ASSERT_FALSE(cloud->TunnelClientSHA256().empty());

    root = dir.Join("ProgramData/ElvoDental Connect");
    options.Code = kReady;
    options.APIBase = cloud->BaseURL() + "/";  // the trailing slash is not saved
    options.InstallRoot = root;
    options.CloudflaredURL = cloud->TunnelClientURL();
    options.CloudflaredSHA256 = cloud->TunnelClientSHA256();
    options.AllowLocalAPIFallback = false;
    options.RepairAPIService = true;
  }

  // A simulated office server: the EHR's API service executable with its web config pointing at
  // the test database, registered and started (port 30223 listens) when asked.
  std::unique_ptr<testsupport::EHRMachine> office(bool apiServiceRunning) {
    auto m = std::make_unique<testsupport::EHRMachine>();
    m->InstallAPIServiceExe(m->exe);
    m->WriteConfig(m->ownConfig, webConfig("Server=" + server.host + ";Port=" + std::to_string(server.port) +
                                           ";Database=" + db->name() + ";User Id=" + server.user +
                                           ";Password=" + server.password));
    if (apiServiceRunning) {
      m->sim.RegisterService("OpenDentalAPIService", "\"" + m->exe + "\"");
      m->sim.StartService("OpenDentalAPIService");
      EXPECT_TRUE(testsupport::Eventually([] { return IsTCPPortListening(kStableAPIPort); }));
    }
    return m;
  }

  Result<InstallResult> install(const ProgressFunc& progress) {
    return installConnectorFrom(options, progress, sourceExe);
  }

  devcloud::SetupCode cloudCode(const std::string& code) const { return *cloud->Code(code); }

  // agent.json as the install must write it for a code.
  std::string wantAgentJSON(const std::string& code, int port) const {
    const auto c = cloudCode(code);
    AgentConfig cfg;
    cfg.ConfigVersion = 1;
    cfg.Code = code;
    cfg.OrganizationID = c.OrganizationID;
    cfg.PracticeName = kPracticeName;
    cfg.APIBase = cloud->BaseURL();
    cfg.ManagementToken = c.ManagementToken;
    cfg.ManagementPort = port;
    cfg.TunnelHostname = "bright-smiles.tunnel.example";
    cfg.TargetPort = 30223;
    cfg.InstallRoot = root;
    cfg.BinaryPath = root + "/bin/elvoconnect.exe";
    return EncodeAgentConfig(cfg);
  }

  std::string daemonCommandLine() const {
    return "\"" + root + "/bin/elvoconnect.exe\" daemon --install-root \"" + root + "\" --api-base \"" +
           cloud->BaseURL() + "\"";
  }

  // The daemon's management API answers with the token.
  bool healthAnswers(const std::string& token) const {
    httplib::Client client("127.0.0.1", managementPort);
    client.set_connection_timeout(1s);
    auto res = client.Get("/mgmt/health", {{"Authorization", "Bearer " + token}});
    return res && res->status == 200 && res->body == R"({"ok":true,"version":")" + CurrentVersion() + R"("})";
  }

  // No secret of the install in any file the program wrote, nor in the service output.
  void expectNoSecrets(const std::string& code, const testsupport::EHRMachine& m) const {
    const auto c = cloudCode(code);
    const std::string text = everyFile(root + "/logs") + everyFile(m.sim.StateDir() + "/logs");
    ASSERT_FALSE(text.empty());
    for (const std::string& secret : {c.Token, c.ManagementToken, c.CustomerKey, server.password}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached a log";
    }
  }

  std::string sourceExe = ELVO_EXE;
  testsupport::MySQLTestServer server;
  std::unique_ptr<testsupport::MySQLTestDatabase> db;
  std::optional<ScopedTiming> scoped;
  int managementPort = 0;
  std::unique_ptr<testsupport::PortHolder> squatter;  // another program on the management port
  std::unique_ptr<devcloud::Server> cloud;
  testsupport::TempDir dir;
  std::string root;
  InstallOptions options;
};

TEST_F(InstallE2E, CompleteInstallRunsTheDaemon) {
  auto m = office(true);
  testsupport::ProgressRecorder progress;
  auto got = install(progress.Func());
  ASSERT_TRUE(got) << got.error().message();
  const auto c = cloudCode(kReady);

  // The result, and what the window would receive of it.
  EXPECT_EQ(*got, (InstallResult{kPracticeName, c.CustomerKey, c.CustomerKey.substr(c.CustomerKey.size() - 4), true,
                                 false, c.ActivationToken}));
  EXPECT_EQ(EncodeJSON(ToJson(*got)).find(c.ActivationToken), std::string::npos);
  EXPECT_EQ(progress.events, kCompleted);

  // agent.json, byte for byte and owner-only.
  EXPECT_EQ(ReadFile(root + "/config/agent.json").value_or(""), wantAgentJSON(kReady, managementPort));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/config/agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(root + "/bin/elvoconnect.exe").value_or("a"), ReadFile(ELVO_EXE).value_or("b"));

  // The background service as registered.
  auto daemon = m->sim.Service("ElvoDentalConnect");
  ASSERT_TRUE(daemon);
  EXPECT_EQ((*daemon)["binPath"], daemonCommandLine());
  EXPECT_EQ((*daemon)["startType"], "delayed-auto");
  EXPECT_EQ((*daemon)["displayName"], "ElvoDental Connect");
  EXPECT_EQ((*daemon)["description"], "ElvoDental Connect management daemon");
  EXPECT_EQ((*daemon)["failureReset"], "3600");
  EXPECT_EQ((*daemon)["failureActions"], "restart/5000/restart/30000/restart/60000");
  EXPECT_EQ((*daemon)["failureFlag"], "1");

  // The tunnel client: the downloaded file registered with the tunnel token, and running.
  auto tunnel = m->sim.Service("cloudflared");
  ASSERT_TRUE(tunnel);
  EXPECT_EQ((*tunnel)["binPath"], "\"" + root + "/bin/cloudflared.exe\" tunnel run");
  EXPECT_EQ(ReadFile(m->sim.StateDir() + "/cloudflared-token").value_or(""), c.Token);
  EXPECT_GT(m->sim.ServicePid("cloudflared"), 0);
  // Its configuration (the token's command line) readable by the system and administrators only.
  EXPECT_EQ((*tunnel)["securityDescriptor"], kRestrictedServiceSDDL);

  // The daemon: the managed copy, started by the service manager, serving its management API with
  // the token the activation returned and reporting to the cloud.
  const int pid = m->sim.ServicePid("ElvoDentalConnect");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exeOf(pid), fs::canonical(root + "/bin/elvoconnect.exe").string());
  ASSERT_TRUE(testsupport::Eventually([&] { return healthAnswers(c.ManagementToken); }, 20s))
      << m->sim.ServiceLog("ElvoDentalConnect");
  EXPECT_FALSE(healthAnswers(c.ManagementToken + "x"));
  ASSERT_TRUE(testsupport::Eventually([&] { return !cloud->HeartbeatBodies().empty(); }, 20s));
  auto beat = ParseJSON(cloud->HeartbeatBodies().front());
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["orgId"], c.OrganizationID);
  EXPECT_EQ((*beat)["managementToken"], c.ManagementToken);
  EXPECT_EQ((*beat)["managementPort"], managementPort);

  // The cloud saw the steps in order, and the activation carried the harvested details.
  std::vector<std::string> paths;
  for (const auto& r : cloud->Requests()) {
    if (r.Path != "/api/heartbeat") paths.push_back(r.Path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/resolve", "/api/opendental/customer-key",
                                             "/cloudflared/cloudflared-windows-amd64.exe", "/api/activated"}));
  auto activation = ParseJSON(cloud->RequestsTo("/api/activated").at(0).Body);
  ASSERT_TRUE(activation);
  EXPECT_EQ((*activation)["detectedPort"], 30223);
  EXPECT_EQ((*activation)["managementPort"], 9090);
  EXPECT_EQ((*activation)["registrationKey"], "REGKEY-0001-E2E");
  EXPECT_EQ((*activation)["practiceTitle"], "Bright Smiles Dental Office");
  // The harvest enabled the EHR's API program.
  EXPECT_EQ(db->Query("SELECT Enabled FROM program WHERE ProgName = 'FHIR'").at(0).at(0), "1");

  // The install's own lines, in order, with the token masked.
  const std::string log = runLogs(root);
  std::string missing;
  EXPECT_TRUE(inOrder(log,
                      {"[INFO] starting ElvoDental Connect install\n",
                       "[INFO] resolved setup for practice: " + kPracticeName + "\n",
                       "[INFO] detected EHR on localhost:30223\n", "[INFO] EHR registration key harvested\n",
                       "[INFO] EHR practice title: Bright Smiles Dental Office\n",
                       "[INFO] running command: sc.exe stop cloudflared\n",
                       "[INFO] running command: " + root + "/bin/cloudflared.exe service install [REDACTED_TUNNEL_TOKEN]\n",
                       "[INFO] running command: sc.exe start cloudflared\n",
                       "[INFO] running command: sc.exe create ElvoDentalConnect binPath= " + daemonCommandLine() +
                           " start= delayed-auto DisplayName= ElvoDental Connect\n",
                       "[INFO] running command: sc.exe start ElvoDentalConnect\n",
                       "[INFO] ElvoDental Connect install completed successfully\n"},
                      &missing))
      << "missing or out of order: " << missing << "\n"
      << log;
  EXPECT_EQ(log.find("attempting repair"), std::string::npos);
  EXPECT_EQ(log.find("rolling back"), std::string::npos);
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
  expectNoSecrets(kReady, *m);
}

TEST_F(InstallE2E, UnprovisionedPracticeStopsBeforeAnyChange) {
  auto m = office(true);
  options.Code = kUnprovisioned;
  testsupport::ProgressRecorder progress;
  auto got = install(progress.Func());
  ASSERT_TRUE(got) << got.error().message();
  const auto c = cloudCode(kUnprovisioned);
  EXPECT_EQ(*got, (InstallResult{kPracticeName, "", "", false, true, c.ActivationToken}));
  EXPECT_EQ(progress.events, std::vector<ProgressEvent>(kCompleted.begin(), kCompleted.begin() + 6));
  EXPECT_EQ(progress.events.back(), Ev("customer_key_check", "done", "Checking your account\u2026", 18));

  // The install folders are made before anything else (so that nobody else can make them), and
  // nothing is put into them.
  EXPECT_EQ(entries(root), (std::vector<std::string>{"bin", "config", "logs"}));
  EXPECT_TRUE(entries(root + "/bin").empty());
  EXPECT_TRUE(entries(root + "/config").empty());
  EXPECT_EQ(m->sim.Services().size(), 1u) << "only the EHR's own service: " << m->sim.Services().dump();
  EXPECT_TRUE(cloud->RequestsTo("/cloudflared/cloudflared-windows-amd64.exe").empty());
  EXPECT_TRUE(cloud->RequestsTo("/api/activated").empty());
  const std::string log = runLogs(root);
  EXPECT_NE(log.find("[INFO] install halted before Windows changes \u2014 practice is unprovisioned\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("running command: "), std::string::npos) << "no tool changed anything:\n" << log;
  EXPECT_EQ(log.find("harvest"), std::string::npos);
  EXPECT_EQ(db->Query("SELECT Enabled FROM program WHERE ProgName = 'FHIR'").at(0).at(0), "0");
}

TEST_F(InstallE2E, FailureAtEachStepRollsBackWhatTheTableSays) {
  enum Removed { kNothing, kTunnel, kBoth };
  const std::string sha = cloud->TunnelClientSHA256();
  const struct {
    const char* name;
    std::function<void(InstallE2E&, testsupport::EHRMachine&)> arrange;
    std::string step;
    int percent;
    std::function<std::string(InstallE2E&)> message;
    Removed rollback;
    bool tunnelExe, managedExe, agentJSON;  // files left behind
    int savedPort;                           // managementPort in agent.json when saved
    bool throwAtDaemonStart = false;
  } cases[] = {
      // Before the tunnel client's service exists there is nothing to roll back.
      {"download: digest mismatch",
       [](InstallE2E& t, testsupport::EHRMachine&) { t.options.CloudflaredSHA256 = std::string(64, 'a'); },
       "download", 30,
       [sha](InstallE2E&) { return "cloudflared sha256 mismatch: expected " + std::string(64, 'a') + " got " + sha; },
       kNothing, false, false, false, 0},
      {"service_install: the tunnel client refuses",
       [](InstallE2E&, testsupport::EHRMachine& m) { m.sim.InjectFailure("cloudflared.exe", "install", "", 1); },
       "service_install", 45,
       [](InstallE2E& t) { return t.root + "/bin/cloudflared.exe failed: exit status 1"; }, kNothing, true, false,
       false, 0},
      // From here the tunnel client's service is removed again.
      {"service_start",
       [](InstallE2E&, testsupport::EHRMachine& m) { m.sim.InjectFailure("sc.exe", "start", "cloudflared", 1053); },
       "service_start", 55, [](InstallE2E&) { return std::string("sc.exe failed: exit status 29"); }, kTunnel, true,
       false, false, 0},
      {"activate",
       [](InstallE2E& t, testsupport::EHRMachine&) {
         t.cloud->SetFault("/api/activated", devcloud::Fault{.Status = 500, .Body = "{\"error\":\"activation refused\"}"});
       },
       "activate", 65, [](InstallE2E&) { return std::string("activation failed with status 500: activation refused"); },
       kTunnel, true, false, false, 0},
      {"install_managed_binary: the program file cannot be read",
       [](InstallE2E& t, testsupport::EHRMachine&) { t.sourceExe = t.dir.Join("missing/elvoconnect"); },
       "install_managed_binary", 76,
       [](InstallE2E& t) { return "open " + t.dir.Join("missing/elvoconnect") + ": no such file or directory"; },
       kTunnel, true, false, false, 0},
      {"save_config: no organisation id",
       [](InstallE2E& t, testsupport::EHRMachine&) { t.options.Code = kNoOrganization; }, "save_config", 82,
       [](InstallE2E&) { return std::string("setup response did not include organizationId"); }, kTunnel, true, true,
       false, 0},
      {"save_config: agent.json cannot be written",
       [](InstallE2E& t, testsupport::EHRMachine&) { fs::create_directories(t.root + "/config/agent.json/busy"); },
       "save_config", 83,
       [](InstallE2E& t) {
         return "rename " + t.root + "/config/agent.json.tmp " + t.root + "/config/agent.json: is a directory";
       },
       kTunnel, true, true, false, 0},
      {"daemon_install, after an activation without a management port",
       [](InstallE2E& t, testsupport::EHRMachine& m) {
         t.options.Code = kNoManagementPort;
         m.sim.InjectFailure("sc.exe", "create", "ElvoDentalConnect", 5);
       },
       "daemon_install", 90, [](InstallE2E&) { return std::string("sc.exe failed: exit status 5"); }, kTunnel, true,
       true, true, 9090},
      // The background service was registered too.
      {"daemon_start",
       [](InstallE2E&, testsupport::EHRMachine& m) {
         m.sim.InjectFailure("sc.exe", "start", "ElvoDentalConnect", 1053);
       },
       "daemon_start", 96, [](InstallE2E&) { return std::string("sc.exe failed: exit status 29"); }, kBoth, true, true,
       true, -1},
      // The start was accepted, but the daemon never worked: the step waits for it to serve and to
      // reach the cloud, and says why it did not from the daemon's own log.
      {"daemon_start: the management port is held by another program",
       [](InstallE2E& t, testsupport::EHRMachine&) {
         timing().daemonReadyWait = 10s;
         t.squatter = std::make_unique<testsupport::PortHolder>(t.managementPort);
         ASSERT_TRUE(t.squatter->ok());
       },
       "daemon_start", 96,
       [](InstallE2E& t) {
         return fmt::format(
             "background service did not start: listen on management port {}: bind 127.0.0.1:{}: address already in "
             "use; the port is held by {} (PID {}); trying again until it is free",
             t.managementPort, t.managementPort, fs::read_symlink("/proc/self/exe").string(), ::getpid());
       },
       kBoth, true, true, true, -1},
      {"daemon_start: the daemon's first heartbeat is refused",
       [](InstallE2E& t, testsupport::EHRMachine&) {
         t.cloud->SetFault("/api/heartbeat", devcloud::Fault{.Status = 503, .Body = "{\"error\":\"maintenance\"}"});
       },
       "daemon_start", 96,
       [](InstallE2E&) {
         return std::string(
             "background service cannot reach the cloud: heartbeat failed with status 503: {\"error\":\"maintenance\"}");
       },
       kBoth, true, true, true, -1},
      {"daemon_start: an exception from the progress callback", [](InstallE2E&, testsupport::EHRMachine&) {},
       "daemon_start", 96, [](InstallE2E&) { return std::string("install failed unexpectedly: window closed"); }, kBoth,
       true, true, true, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = office(true);
    testsupport::TempDir caseDir;
    root = caseDir.Join("ElvoDental Connect");
    options.InstallRoot = root;
    options.Code = kReady;
    options.CloudflaredSHA256 = sha;
    sourceExe = ELVO_EXE;
    cloud->ClearFaults();
    c.arrange(*this, *m);

    testsupport::ProgressRecorder progress;
    auto func = progress.Func();
    if (c.throwAtDaemonStart) {
      func = [&progress](const ProgressEvent& e) {
        progress.events.push_back(e);
        if (e.Step == "daemon_start" && e.Status == "running") throw std::runtime_error("window closed");
      };
    }
    auto got = install(func);
    const std::string want = c.message(*this);
    squatter.reset();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(progress.events, failedAt(c.step, want, c.percent));

    // The services: the EHR's stays running, ours are gone.
    EXPECT_FALSE(m->sim.Service("cloudflared")) << m->sim.Services().dump();
    EXPECT_FALSE(m->sim.Service("ElvoDentalConnect")) << m->sim.Services().dump();
    EXPECT_GT(m->sim.ServicePid("OpenDentalAPIService"), 0);

    const std::string log = runLogs(root);
    const size_t rollback = log.find("[ERROR] rolling back partial install\n");
    if (c.rollback == kNothing) {
      EXPECT_EQ(rollback, std::string::npos) << log;
    } else {
      ASSERT_NE(rollback, std::string::npos) << log;
      const std::string after = log.substr(rollback);
      const bool daemonRemoved = after.find("running command: sc.exe delete ElvoDentalConnect") != std::string::npos;
      EXPECT_EQ(daemonRemoved, c.rollback == kBoth) << after;
      EXPECT_NE(after.find("cloudflared.exe service uninstall\n"), std::string::npos) << after;
      EXPECT_EQ(log.find("[ERROR]", rollback + 1), std::string::npos) << "the rollback line is the only one";
    }

    // The rollback deletes no file.
    EXPECT_EQ(fs::exists(root + "/bin/cloudflared.exe"), c.tunnelExe);
    EXPECT_EQ(fs::exists(root + "/bin/elvoconnect.exe"), c.managedExe);
    EXPECT_EQ(fs::is_regular_file(root + "/config/agent.json"), c.agentJSON);
    if (c.agentJSON) {
      const std::string code = c.savedPort == 9090 ? kNoManagementPort : kReady;
      EXPECT_EQ(ReadFile(root + "/config/agent.json").value_or(""),
                wantAgentJSON(code, c.savedPort == 9090 ? 9090 : managementPort));
    }
    EXPECT_FALSE(testsupport::RawConnection(managementPort).ok()) << "no daemon runs";
    expectNoSecrets(options.Code, *m);
  }
}

TEST_F(InstallE2E, InstallOverAnEarlierOneThenUninstall) {
  // The EHR's API service is not registered yet: the first install repairs it.
  auto m = office(false);
  testsupport::ProgressRecorder first;
  auto got = install(first.Func());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(first.events, kCompleted);
  EXPECT_GT(m->sim.ServicePid("OpenDentalAPIService"), 0);
  const std::string firstLog = runLogs(root);
  EXPECT_NE(firstLog.find("[INFO] stable EHR API service is not ready; attempting repair\n"), std::string::npos);
  const int firstDaemon = m->sim.ServicePid("ElvoDentalConnect");
  ASSERT_GT(firstDaemon, 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return healthAnswers(cloudCode(kReady).ManagementToken); }, 20s))
      << m->sim.ServiceLog("ElvoDentalConnect");
  const int firstTunnel = m->sim.ServicePid("cloudflared");

  // A second install, with the code whose key is already assigned, over the running one.
  options.Code = kAssigned;
  testsupport::ProgressRecorder second;
  got = install(second.Func());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(second.events, kCompleted);
  EXPECT_FALSE(got->NeedsPaste);
  EXPECT_EQ(ReadFile(root + "/config/agent.json").value_or(""), wantAgentJSON(kAssigned, managementPort));

  const std::string secondLog = runLogs(root).substr(firstLog.size());
  std::string missing;
  EXPECT_TRUE(inOrder(secondLog,
                      {"[INFO] running command: sc.exe stop cloudflared\n", "[INFO] cloudflared sha256: ",
                       "[INFO] running command: " + root + "/bin/cloudflared.exe service uninstall\n",
                       "[INFO] running command: " + root + "/bin/cloudflared.exe service install [REDACTED_TUNNEL_TOKEN]\n",
                       "[INFO] running command: sc.exe stop ElvoDentalConnect\n",
                       "[INFO] running command: sc.exe delete ElvoDentalConnect\n",
                       "[INFO] running command: sc.exe create ElvoDentalConnect ",
                       "[INFO] running command: sc.exe start ElvoDentalConnect\n",
                       "[INFO] ElvoDental Connect install completed successfully\n"},
                      &missing))
      << "missing or out of order: " << missing << "\n"
      << secondLog;
  EXPECT_EQ(secondLog.find("attempting repair"), std::string::npos) << "the EHR API service runs by now";
  EXPECT_EQ(ReadFile(m->sim.StateDir() + "/cloudflared-token").value_or(""), cloudCode(kAssigned).Token);
  EXPECT_EQ(m->sim.Service("cloudflared").value_or(Json::object()).value("securityDescriptor", ""),
            kRestrictedServiceSDDL)
      << "restricted again after the new registration";

  // The new daemon replaced the old one and answers with the new token.
  const int secondDaemon = m->sim.ServicePid("ElvoDentalConnect");
  ASSERT_GT(secondDaemon, 0);
  EXPECT_NE(secondDaemon, firstDaemon);
  EXPECT_FALSE(processAlive(firstDaemon)) << "the earlier daemon has ended";
  EXPECT_NE(m->sim.ServicePid("cloudflared"), firstTunnel);
  ASSERT_TRUE(testsupport::Eventually([&] { return healthAnswers(cloudCode(kAssigned).ManagementToken); }, 20s))
      << m->sim.ServiceLog("ElvoDentalConnect");
  EXPECT_FALSE(healthAnswers(cloudCode(kReady).ManagementToken));

  // Uninstall: only the logs stay, with the log of the uninstall itself.
  testsupport::ProgressRecorder removal;
  auto st = UninstallConnector(root, removal.Func());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(removal.events.empty());
  EXPECT_EQ(removal.events.back(), Ev("complete", "done", "Uninstalled", 100));
  EXPECT_EQ(entries(root), std::vector<std::string>{"logs"});
  EXPECT_FALSE(m->sim.Service("ElvoDentalConnect"));
  EXPECT_FALSE(m->sim.Service("cloudflared"));
  EXPECT_GT(m->sim.ServicePid("OpenDentalAPIService"), 0) << "the repaired EHR service stays";
  EXPECT_FALSE(processAlive(secondDaemon)) << "the daemon has ended";
  EXPECT_FALSE(testsupport::RawConnection(managementPort).ok());
  const std::string logs = runLogs(root);
  EXPECT_NE(logs.find("[INFO] starting ElvoDental Connect uninstall\n"), std::string::npos);
  EXPECT_NE(logs.find("[INFO] ElvoDental Connect uninstall completed\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(root + "/logs/elvoconnect-daemon.log"));
  expectNoSecrets(kReady, *m);
  expectNoSecrets(kAssigned, *m);
}

// A reinstall over a running install on an office server whose services take their time to stop
// (the daemon's workers finishing, the tunnel client draining its connections), then an uninstall
// with a daemon as slow. The earlier daemon is stopped and waited for before the tunnel client is
// touched; the tunnel client is waited for before its file is replaced; old registrations are gone
// before new ones are made; files go only once their programs have ended.
TEST_F(InstallE2E, ReinstallAndUninstallWithServicesThatTakeTheirTime) {
  Timing t = timing();
  t.servicePollInterval = 50ms;
  ScopedTiming polls(t);
  auto m = office(true);
  testsupport::ProgressRecorder first;
  ASSERT_TRUE(install(first.Func()));
  const int firstDaemon = m->sim.ServicePid("ElvoDentalConnect");
  const int firstTunnel = m->sim.ServicePid("cloudflared");
  ASSERT_GT(firstDaemon, 0);
  ASSERT_GT(firstTunnel, 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return healthAnswers(cloudCode(kReady).ManagementToken); }, 20s))
      << m->sim.ServiceLog("ElvoDentalConnect");
  const size_t firstLog = runLogs(root).size();
  const auto secondLog = [&] { return runLogs(root).substr(std::min(firstLog, runLogs(root).size())); };
  const auto logged = [&](const std::string& text) { return secondLog().find(text) != std::string::npos; };

  m->sim.HoldStop("ElvoDentalConnect");
  m->sim.HoldStop("cloudflared");
  options.Code = kAssigned;
  testsupport::ProgressRecorder second;
  std::optional<Result<InstallResult>> got;
  std::thread reinstalling([&] { got = install(second.Func()); });
  const bool daemonWaited =
      testsupport::Eventually([&] { return logged("[INFO] waiting for ElvoDentalConnect service to stop"); }, 30s);
  EXPECT_TRUE(daemonWaited) << secondLog();
  EXPECT_FALSE(logged("running command: sc.exe stop cloudflared")) << "the tunnel client was touched first";
  m->sim.ReleaseStop("ElvoDentalConnect");
  const bool tunnelWaited =
      testsupport::Eventually([&] { return logged("[INFO] waiting for cloudflared service to stop"); }, 30s);
  EXPECT_TRUE(tunnelWaited) << secondLog();
  EXPECT_FALSE(logged("cloudflared sha256")) << "the download replaced a running tunnel client";
  m->sim.ReleaseStop("cloudflared");
  reinstalling.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().message() << "\n" << secondLog();
  EXPECT_EQ(second.events, kCompleted);
  EXPECT_FALSE(processAlive(firstDaemon));
  EXPECT_FALSE(processAlive(firstTunnel));
  const int secondDaemon = m->sim.ServicePid("ElvoDentalConnect");
  ASSERT_GT(secondDaemon, 0);
  EXPECT_GT(m->sim.ServicePid("cloudflared"), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return healthAnswers(cloudCode(kAssigned).ManagementToken); }, 20s))
      << m->sim.ServiceLog("ElvoDentalConnect");
  EXPECT_EQ(secondLog().find("[WARN]"), std::string::npos) << secondLog();
  EXPECT_EQ(secondLog().find("rolling back"), std::string::npos) << secondLog();

  // The uninstall, with the daemon as slow to stop.
  m->sim.HoldStop("ElvoDentalConnect");
  const size_t beforeUninstall = runLogs(root).size();
  testsupport::ProgressRecorder removal;
  std::optional<Status> removed;
  std::thread uninstalling([&] { removed = UninstallConnector(root, removal.Func()); });
  const bool uninstallWaited = testsupport::Eventually([&] {
    return runLogs(root).find("[INFO] waiting for ElvoDentalConnect service to stop", beforeUninstall) !=
           std::string::npos;
  }, 30s);
  EXPECT_TRUE(uninstallWaited) << runLogs(root).substr(beforeUninstall);
  EXPECT_TRUE(fs::exists(root + "/bin/elvoconnect.exe")) << "removed while its program still ran";
  m->sim.ReleaseStop("ElvoDentalConnect");
  uninstalling.join();
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(*removed) << removed->error().message() << "\n" << runLogs(root).substr(beforeUninstall);
  EXPECT_EQ(removal.events.back(), Ev("complete", "done", "Uninstalled", 100));
  EXPECT_EQ(entries(root), std::vector<std::string>{"logs"});
  EXPECT_FALSE(processAlive(secondDaemon));
  EXPECT_FALSE(m->sim.Service("ElvoDentalConnect"));
  EXPECT_FALSE(m->sim.Service("cloudflared"));
  expectNoSecrets(kAssigned, *m);
}

// A reinstall stops the running daemon before it touches the tunnel client; when it then fails
// before the daemon's registration is replaced, the rollback removes what it registered and the
// earlier daemon runs again.
TEST_F(InstallE2E, FailedReinstallStartsTheEarlierDaemonAgain) {
  auto m = office(true);
  testsupport::ProgressRecorder first;
  ASSERT_TRUE(install(first.Func()));
  const int firstDaemon = m->sim.ServicePid("ElvoDentalConnect");
  ASSERT_GT(firstDaemon, 0);
  const size_t firstLog = runLogs(root).size();

  cloud->SetFault("/api/activated", devcloud::Fault{.Status = 500, .Body = "{\"error\":\"activation refused\"}"});
  testsupport::ProgressRecorder second;
  auto got = install(second.Func());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "activation failed with status 500: activation refused");
  EXPECT_EQ(second.events, failedAt("activate", got.error().message(), 65));

  const std::string log = runLogs(root).substr(firstLog);
  std::string missing;
  EXPECT_TRUE(inOrder(log,
                      {"[INFO] running command: sc.exe stop ElvoDentalConnect\n",
                       "[INFO] running command: sc.exe stop cloudflared\n", "[ERROR] rolling back partial install\n",
                       "cloudflared.exe service uninstall\n",
                       "[INFO] starting the background service of the earlier install again\n",
                       "[INFO] running command: sc.exe start ElvoDentalConnect\n"},
                      &missing))
      << "missing or out of order: " << missing << "\n"
      << log;
  EXPECT_FALSE(processAlive(firstDaemon));
  const int again = m->sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(again, 0) << "the earlier daemon runs again";
  EXPECT_NE(again, firstDaemon);
  EXPECT_FALSE(m->sim.Service("cloudflared")) << "the rollback removed the tunnel client's registration";
}

// An office server running a German Windows, whose sc.exe prints "FEHLER" where English prints
// "FAILED", with a real-time virus scanner that holds the freshly copied program a moment: the
// missing EHR API service is recognised by sc.exe's exit code and repaired, the copy placed on a
// second try, and the install completes.
TEST_F(InstallE2E, GermanWindowsWithAVirusScanner) {
  auto m = office(false);
  m->sim.SetLanguage("de");
  ASSERT_TRUE(MkdirAll(root + "/bin"));
  m->sim.ScanHold(root + "/bin/elvoconnect.exe.tmp");
  testsupport::ProgressRecorder progress;
  auto got = install(progress.Func());
  ASSERT_TRUE(got) << got.error().message() << "\n" << runLogs(root);
  EXPECT_EQ(progress.events, kCompleted);
  const std::string log = runLogs(root);
  std::string missing;
  EXPECT_TRUE(inOrder(log,
                      {"[INFO] checkpoint 3/5 - OpenDentalAPIService Windows service: not installed\n",
                       "[INFO] stable EHR API service is not ready; attempting repair\n",
                       "[INFO] creating OpenDentalAPIService Windows service\n", "[SC] CreateService ERFOLG",
                       "[INFO] OpenDental API Service repair completed successfully\n",
                       "[INFO] ElvoDental Connect install completed successfully\n"},
                      &missing))
      << "missing or out of order: " << missing << "\n"
      << log;
  EXPECT_NE(log.find("FEHLER 1060"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(root + "/bin/elvoconnect.exe").value_or("a"), ReadFile(ELVO_EXE).value_or("b"));
  EXPECT_GT(m->sim.ServicePid("OpenDentalAPIService"), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return healthAnswers(cloudCode(kReady).ManagementToken); }, 20s))
      << m->sim.ServiceLog("ElvoDentalConnect");
  expectNoSecrets(kReady, *m);
}

TEST_F(InstallE2E, HarvestFailureOnlyWarns) {
  auto m = office(true);
  // A web config the harvest cannot use.
  m->WriteConfig(m->ownConfig, webConfig("Server=" + server.host + ";Port=" + std::to_string(server.port) +
                                         ";Database=elvo_test_no_such_db;User Id=" + server.user +
                                         ";Password=" + server.password));
  testsupport::ProgressRecorder progress;
  auto got = install(progress.Func());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(progress.events, kCompleted);
  const std::string log = runLogs(root);
  EXPECT_NE(log.find("[WARN] EHR metadata harvest failed: query EHR preferences: Unknown database "
                     "'elvo_test_no_such_db'\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("EHR registration key harvested"), std::string::npos);
  auto activation = ParseJSON(cloud->RequestsTo("/api/activated").at(0).Body);
  ASSERT_TRUE(activation);
  EXPECT_FALSE(activation->contains("registrationKey"));
  EXPECT_FALSE(activation->contains("practiceTitle"));
  expectNoSecrets(kReady, *m);
}

}  // namespace
