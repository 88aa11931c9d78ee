#include "internal/connector/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/connector/cloudflared.h"
#include "internal/connector/detect.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/server.h"
#include "internal/connector/sha256.h"
#include "internal/connector/timing.h"
#include "internal/connector/version.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The secrets a report must never carry, each planted in every place one can hide.
const std::string kManagementToken = "mgmt-7f3a9c2e41d84b6b0d11";
// Tunnel tokens are base64 of a small JSON object.
const std::string kTunnelToken = "eyJhIjoiNGQ1ZjA3YzEyMyIsInQiOiJiMjg1ZDQiLCJzIjoiWlc1MiJ9";
const std::string kActivationToken = "act-9d8c7b6a5f4e3d2c1b0a";
const std::string kDatabasePassword = "Od-Db-P4ss!";
const std::string kProxyPassword = "pr0xy-S3cret";
const std::vector<std::string> kSecrets = {kManagementToken, kTunnelToken, kActivationToken, kDatabasePassword,
                                           kProxyPassword};

// Every form a secret takes in the text around it, for planting.
std::vector<std::string> plantings() {
  return {
      // as the values they are
      "management token " + kManagementToken,
      "tunnel " + kTunnelToken,
      "database password " + kDatabasePassword,
      "proxy password " + kProxyPassword,
      // in the shapes the program's peers write them
      R"({"activationToken":")" + kActivationToken + R"(","managementToken":")" + kManagementToken + R"("})",
      "activationToken=" + kActivationToken + "&code=ELVO-AAAA-BBBBBBBB",
      "activation token: " + kActivationToken,
      "\"C:\\bin\\cloudflared.exe\" tunnel run --token " + kTunnelToken,
      "Server=localhost;Database=opendental;User Id=root;Pwd=" + kDatabasePassword + ";",
      "http://clerk:" + kProxyPassword + "@proxy.corp:3128",
      "Authorization: Bearer " + kManagementToken,
  };
}

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

void writeExecutable(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// An office: winsim with the EHR's API service and the tunnel client registered, the EHR's web
// config holding the database password, a daemon install root with its log, and a proxy setting
// that carries credentials.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.InstallAPIServiceExe(machine.exe);
    machine.WriteConfig(machine.ownConfig,
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConnectionSettings>\n"
                        "  <DatabaseType>MySql</DatabaseType>\n"
                        "  <DatabaseConnection>Server=localhost;Database=opendental;User Id=root;Password=" +
                            kDatabasePassword + "</DatabaseConnection>\n</ConnectionSettings>\n");
    machine.sim.RegisterService(kOpenDentalAPIServiceName, "\"" + machine.exe + "\"");
    machine.sim.RegisterService(kCloudflaredServiceName,
                                "\"" + root.path() + "/bin/cloudflared.exe\" tunnel run --token " + kTunnelToken);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      machine.env.Set(name, std::nullopt);
    }
    machine.env.Set("HTTPS_PROXY", "http://clerk:" + kProxyPassword + "@proxy.corp:3128");

    cfg.Code = "ELVO-AAAA-BBBBBBBB";
    cfg.OrganizationID = "org-7 " + kManagementToken;
    // Nothing stops a practice name from holding text that looks like any of them.
    cfg.PracticeName = "Smile Dental " + kTunnelToken + " password=" + kDatabasePassword;
    cfg.APIBase = "https://api.elvo.test";
    cfg.ManagementToken = kManagementToken;
    cfg.ManagementPort = testsupport::FreeLoopbackPort();
    cfg.TunnelHostname = "p7.tunnel.elvo.test";
    cfg.TargetPort = 30223;
    cfg.InstallRoot = root.path();
    cfg.BinaryPath = root.path() + "/bin/elvoconnect.exe";
    // The tunnel client's --version output, with every secret in it.
    std::string tool = "#!/bin/sh\necho 'cloudflared version 2026.11.2 (built 2026-01-01)'\n";
    for (const auto& line : plantings()) tool += "printf '%s\\n' '" + line + "'\n";
    writeExecutable(root.path() + "/bin/cloudflared.exe", tool);

    auto l = Logger::NewDaemonLogger(root.path());
    ASSERT_TRUE(l) << l.error().message();
    logger = std::move(*l);
    for (const auto& line : plantings()) logger->Info(line);
    for (const auto& line : plantings()) state.addEvent("WARN", "heartbeat failed: " + line, nullptr);
    state.addEvent("INFO", "ElvoDental Connect daemon started", nullptr);
    state.addEvent("ERROR", "update to 2026.08.01-000000 failed its health check; rolled back to dev", nullptr);
    auto s = ManagementServer::NewManagementServer(cfg, *logger, state, nullptr);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }

  ServerResponse get(const std::string& path, const std::string& method = "GET",
                     const std::optional<std::string>& auth = "Bearer " + kManagementToken) {
    ServerRequest r = ServerRequest::WithBody(method, path, "");
    if (auth) r.headers.emplace_back("Authorization", *auth);
    ServerResponse w;
    server->Dispatch(r, w);
    return w;
  }

  testsupport::EHRMachine machine;
  testsupport::TempDir root;
  AgentConfig cfg;
  std::unique_ptr<Logger> logger;
  DaemonState state;
  std::unique_ptr<ManagementServer> server;
};

TEST_F(DiagnosticsTest, OneReportOfTheOfficeWithEverySecretRemoved) {
  // What the report holds, not its bounds (the test below): a slow machine gets all the time it needs.
  Timing t = timing();
  t.diagnosticsProbe = t.diagnosticsReport = 60s;
  ScopedTiming patient(t);
  const ServerResponse w = get("/mgmt/diagnostics");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  for (const auto& secret : kSecrets) {
    EXPECT_THAT(w.body, Not(HasSubstr(secret))) << "a secret is in the report";
  }
  // Part of a secret is no better: the proxy user's password, the token's middle.
  EXPECT_THAT(w.body, Not(HasSubstr(kTunnelToken.substr(10, 20))));
  EXPECT_THAT(w.body, HasSubstr(kRedacted));

  auto doc = ParseJSON(w.body);
  ASSERT_TRUE(doc) << w.body;
  const Json& r = *doc;
  EXPECT_EQ(r["program"]["version"], CurrentVersion());
  EXPECT_TRUE(r["program"]["build"]["http"].get<std::string>().starts_with("libcurl/"));
  EXPECT_FALSE(r["os"]["version"].get<std::string>().empty());
  EXPECT_TRUE(r["uptime"]["daemonSeconds"].is_number_integer());
  EXPECT_TRUE(r["uptime"]["systemSeconds"].is_number_integer());

  // Both services and the EHR's, with their state and start type.
  ASSERT_TRUE(r["services"].is_array()) << r["services"].dump();
  ASSERT_EQ(r["services"].size(), 3u);
  EXPECT_EQ(r["services"][0]["name"], kDaemonServiceName);
  EXPECT_EQ(r["services"][0]["exists"], false);
  EXPECT_EQ(r["services"][1]["name"], kCloudflaredServiceName);
  EXPECT_EQ(r["services"][1]["exists"], true);
  EXPECT_EQ(r["services"][1]["running"], false);
  EXPECT_THAT(r["services"][1]["startType"].get<std::string>(), HasSubstr("AUTO_START"));
  EXPECT_EQ(r["services"][2]["name"], kOpenDentalAPIServiceName);

  EXPECT_EQ(r["installRoot"]["path"], root.path());
  EXPECT_GT(r["installRoot"]["freeBytes"].get<int64_t>(), 0);

  // The proxy in use for the cloud, without its credentials.
  EXPECT_EQ(r["proxy"]["proxy"], "http://proxy.corp:3128");
  EXPECT_EQ(r["proxy"]["source"], "the environment variable HTTPS_PROXY");
  EXPECT_EQ(r["proxy"]["direct"], false);

  EXPECT_TRUE(r["clock"].contains("localTime"));
  EXPECT_TRUE(r["clock"].contains("lastReading"));

  // DNS and TCP, with times, for the cloud, the tunnel edge and the EHR's ports.
  ASSERT_EQ(r["network"].size(), 4u);
  const char* names[] = {"cloud", "tunnelEdge", "ehrApi", "ehrLocalApi"};
  const char* addresses[] = {"api.elvo.test:443", "p7.tunnel.elvo.test:443", "127.0.0.1:30223", "127.0.0.1:30222"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    const Json& n = r["network"][i];
    EXPECT_EQ(n["name"], names[i]);
    EXPECT_EQ(n["address"], addresses[i]);
    ASSERT_TRUE(n.contains("dns")) << n.dump();
    ASSERT_TRUE(n.contains("tcp")) << n.dump();
  }
  // Names that cannot resolve say so; a loopback port nobody listens on is unreachable.
  EXPECT_TRUE(r["network"][0]["dns"].contains("error"));
  EXPECT_EQ(r["network"][2]["dns"]["addresses"], Json::array({"127.0.0.1"}));
  EXPECT_TRUE(r["network"][3]["tcp"]["elapsedMs"].is_number_integer());

  // The tunnel client: its digest. It is not the pinned release, so it was not run (the report
  // runs as SYSTEM; the file may have been put there by anyone).
  const Json& tunnel = r["tunnelClient"];
  EXPECT_EQ(tunnel["exists"], true);
  EXPECT_EQ(tunnel["sha256"], Sha256Hex(ReadFile(root.path() + "/bin/cloudflared.exe").value()).value());
  EXPECT_EQ(tunnel["matchesPinned"], false);
  EXPECT_FALSE(tunnel.contains("version"));
  EXPECT_EQ(tunnel["versionError"], "not run: the file is not the pinned release");

  EXPECT_EQ(r["updates"]["running"], CurrentVersion());
  ASSERT_EQ(r["updates"]["events"].size(), 1u);
  EXPECT_EQ(r["updates"]["events"][0]["level"], "ERROR");

  // WARN and ERROR events only.
  for (const auto& e : r["events"]) EXPECT_NE(e["level"], "INFO");
  EXPECT_EQ(r["events"].size(), plantings().size() + 1);

  // The log's last lines, each planted line present with its secret taken out.
  ASSERT_TRUE(r["logLines"].is_array());
  EXPECT_EQ(r["logLines"].size(), plantings().size());
  EXPECT_THAT(r["logLines"].back().get<std::string>(), HasSubstr("Authorization: Bearer [REDACTED]"));
  EXPECT_LT(r["elapsedMs"].get<int64_t>(), timing().diagnosticsReport.count());
}

// The pinned release is run for its version, and its own words are redacted like the rest; a file
// that differs from it by one byte is not run at all.
TEST_F(DiagnosticsTest, OnlyThePinnedTunnelClientIsRun) {
  const std::string exe = root.path() + "/bin/cloudflared.exe";
  const std::string ran = root.Join("tool-ran");
  std::string tool = "#!/bin/sh\necho ran >> '" + ran + "'\necho 'cloudflared version 2026.11.2 (built 2026-01-01)'\n";
  for (const auto& line : plantings()) tool += "printf '%s\\n' '" + line + "'\n";
  writeExecutable(exe, tool);
  const std::string digest = Sha256Hex(tool).value();

  const struct {
    const char* name;
    std::string pinned;
    bool runs;
  } cases[] = {
      {"the pinned release", digest, true},
      {"the pinned release, digest in capitals", upper(digest), true},
      {"another file", std::string(64, '0'), false},
      {"no pinned digest", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveFile(ran);
    Diagnostics d(CloudflaredRelease{"https://example.test/cloudflared.exe", c.pinned});
    const Json r = d.Report(cfg, state.Snapshot(cfg), logger->Path(), {});
    const Json& tunnel = r["tunnelClient"];
    EXPECT_EQ(tunnel["matchesPinned"], c.runs);
    EXPECT_EQ(FileExists(ran), c.runs);
    if (c.runs) {
      EXPECT_THAT(tunnel["version"].get<std::string>(), HasSubstr("cloudflared version 2026.11.2"));
      for (const auto& secret : kSecrets) EXPECT_THAT(tunnel.dump(), Not(HasSubstr(secret)));
    } else {
      EXPECT_FALSE(tunnel.contains("version"));
    }
  }
}

TEST_F(DiagnosticsTest, SameTokenCheckAsEveryRoute) {
  EXPECT_EQ(get("/mgmt/diagnostics", "GET", std::nullopt).status, 401);
  EXPECT_EQ(get("/mgmt/diagnostics", "GET", "Bearer wrong").body, R"({"error":"Unauthorized"})");
  const ServerResponse post = get("/mgmt/diagnostics", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, R"({"error":"Method not allowed"})");
  EXPECT_EQ(get("/mgmt/diagnostics/").status, 404);
}

// A probe that hangs (here the tunnel client's --version never returns) is reported as such at its
// deadline, and a second report does not start it again while it still runs.
TEST_F(DiagnosticsTest, AHangingProbeDoesNotHoldTheReport) {
  const std::string release = root.Join("release-the-tool");
  const std::string starts = root.Join("tool-starts");
  const std::string tool = "#!/bin/sh\necho started >> '" + starts + "'\n"
                           "while [ ! -e '" + release + "' ]; do sleep 0.05; done\necho 'cloudflared version 1'\n";
  writeExecutable(root.path() + "/bin/cloudflared.exe", tool);
  // The file is the pinned release here, so that the report runs it.
  Diagnostics d(CloudflaredRelease{"https://example.test/cloudflared.exe", Sha256Hex(tool).value()});
  auto report = [&] { return d.Report(cfg, state.Snapshot(cfg), logger->Path(), {}); };
  Timing t = timing();
  t.diagnosticsProbe = 2000ms;
  ScopedTiming shortened(t);

  const auto before = std::chrono::steady_clock::now();
  const std::optional<Json> doc = report();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 2000ms + 2s);  // the probe's bound, and some room for a busy machine
  EXPECT_THAT((*doc)["tunnelClient"]["error"].get<std::string>(), HasSubstr("no answer within"));
  // The other probes answered (the quick one here; how soon six service queries answer depends
  // on the machine).
  EXPECT_GT((*doc)["installRoot"]["freeBytes"].get<int64_t>(), 0);

  const std::optional<Json> again = report();
  EXPECT_THAT((*again)["tunnelClient"]["error"].get<std::string>(),
              HasSubstr("no answer yet from the run an earlier report started"));
  EXPECT_EQ(ReadFile(starts).value_or(""), "started\n");

  // Once it ends, the next report has its answer.
  std::ofstream(release) << "go";
  ASSERT_TRUE(testsupport::Eventually([&] {
    return report()["tunnelClient"].contains("version");
  }));
}

// A probe that answers after its report gave up (the EHR's configuration on a slow share) still has
// the secrets it found taken out of the reports after it, even when their own run is late again.
TEST(ProbeRunnerTest, ALateRunsSecretsReachLaterReports) {
  // The probe's threads may outlive the test: what they touch is shared with them.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    int released = 0;
    int runs = 0;
    void release(int upTo) {
      {
        std::lock_guard lock(mu);
        released = upTo;
      }
      cv.notify_all();
    }
    int started() {
      std::lock_guard lock(mu);
      return runs;
    }
  };
  auto g = std::make_shared<gate>();
  auto probe = [g](std::chrono::steady_clock::time_point) {
    std::unique_lock lock(g->mu);
    const int mine = ++g->runs;
    g->cv.wait(lock, [&] { return g->released >= mine; });
    return ProbeOutput{Json{{"found", mine}}, {"db-secret-" + std::to_string(mine)}};
  };
  ProbeRunner runner;
  const std::stop_source stop;
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  auto report = [&] { return runner.Await(runner.Start("ehr", probe, soon()), soon(), stop.get_token()); };

  const ProbeOutput first = report();
  EXPECT_TRUE(first.value.contains("error"));
  EXPECT_TRUE(first.secrets.empty());  // nothing known yet

  // The first run ends late; a later report starts a second run, which is late in turn.
  g->release(1);
  ProbeOutput second;
  ASSERT_TRUE(testsupport::Eventually([&] {
    second = report();
    return g->started() == 2;
  }));
  EXPECT_TRUE(second.value.contains("error"));
  EXPECT_EQ(second.secrets, std::vector<std::string>{"db-secret-1"});

  g->release(2);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return report().secrets == std::vector<std::string>{"db-secret-1", "db-secret-2"}; }));
  g->release(1000);  // any run still waiting ends
}

TEST(RedactorTest, KnownValuesAndSecretShapes) {
  Redactor r;
  r.AddSecret("Sh0rt");                   // short: only as the value of a setting
  r.AddSecret("a-long-known-secret-value");  // long: wherever it stands
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"pw=Sh0rt here", "pw=[REDACTED] here"},
      {"xSh0rtx stays", "xSh0rtx stays"},
      {"prefix-a-long-known-secret-valuesuffix", "prefix-[REDACTED]suffix"},
      {"https://user:pa55@proxy:8080/x", "https://[REDACTED]@proxy:8080/x"},
      {"cloudflared.exe tunnel run --token abc.def", "cloudflared.exe tunnel run --token [REDACTED]"},
      {R"({"managementToken":"m\"x","other":"keep"})", R"({"managementToken":"[REDACTED]","other":"keep"})"},
      {"Pwd=abc;Server=x", "Pwd=[REDACTED];Server=x"},
      {"customerKey: K-1234", "customerKey: [REDACTED]"},
      {"Proxy-Authorization: Basic Y2xlcms6cGFzcw==", "Proxy-Authorization: Basic [REDACTED]"},
      {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "token [REDACTED]"},
      {R"("password": 42, "apiKey": "k", "tokens": 3)", R"("password": 42, "apiKey": "[REDACTED]", "tokens": 3)"},
      {"token-file=/etc/x --token-file /etc/y", "token-file=/etc/x --token-file /etc/y"},
      {"https://example.com/path@host", "https://example.com/path@host"},
      // The program's own placeholders and ordinary words stay.
      {"service install [REDACTED_TUNNEL_TOKEN]", "service install [REDACTED_TUNNEL_TOKEN]"},
      {"cloudflared version 2026.11.2", "cloudflared version 2026.11.2"},
      {"sha256 555b46c85582461d189cac30d14ad05480d612613801be9f110b8ce08c5b2113",
       "sha256 555b46c85582461d189cac30d14ad05480d612613801be9f110b8ce08c5b2113"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(r.Apply(c.in), c.want);
  }
}

// The shapes secrets reach a report in, each with a value the redactor is not told of, and text
// that merely resembles them.
TEST(RedactorTest, SecretsItIsNotToldOf) {
  const Redactor r;
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // The setup code, wherever it stands.
      {"POST /api/resolve code=ELVO-MAPL-9f05c2b4 failed", "POST /api/resolve code=[REDACTED] failed"},
      {R"({"code":"elvo-mapl-9f05c2b4"})", R"({"code":"[REDACTED]"})"},
      {"setup code ELVO-MAPL-9f05c2b4.", "setup code [REDACTED]."},
      // Quoted values end at their own closing quote, not at the first separator inside.
      {"Server=db;Password='p;a ss';Database=od", "Server=db;Password='[REDACTED]';Database=od"},
      {"token='abc def ghi'", "token='[REDACTED]'"},
      {R"(Pwd="x y;z")", R"(Pwd="[REDACTED]")"},
      {"{'password': 'hunter22', 'user': 'root'}", "{'password': '[REDACTED]', 'user': 'root'}"},
      // Proxy credentials with and without a scheme, in any encoding.
      {"proxy clerk:p%40ss%3Aw0rd@proxy.corp:3128 unreachable", "proxy [REDACTED]@proxy.corp:3128 unreachable"},
      {"HTTPS_PROXY=clerk:pass@10.0.0.1:8080", "HTTPS_PROXY=[REDACTED]@10.0.0.1:8080"},
      {"socks5h://clerk:p%40ss@proxy:1080", "socks5h://[REDACTED]@proxy:1080"},
      // A tunnel token after a path separator or an equals sign.
      {"C:/ProgramData/eyJhIjoiNGQ1ZjA3YzEyMyIsInQiOiJi", "C:/ProgramData/[REDACTED]"},
      {"TUNNEL_TOKEN=eyJhIjoiNGQ1ZjA3YzEyMyIsInQiOiJi", "TUNNEL_TOKEN=[REDACTED]"},
      // Authorization schemes in any letter case, API key headers.
      {"authorization: bearer mgmt-7f3a9c2e41d8", "authorization: bearer [REDACTED]"},
      {"BEARER Zm9vYmFyYmF6cXV4", "BEARER [REDACTED]"},
      {"X-Api-Key: k3y-0f-the-ehr", "X-Api-Key: [REDACTED]"},
      {"api_key=abc123", "api_key=[REDACTED]"},
      {"customer-key: CK-12345678", "customer-key: [REDACTED]"},
      // cloudflared's token argument, quoted.
      {R"(cloudflared tunnel run --token "abc.def ghi")", R"(cloudflared tunnel run --token "[REDACTED]")"},
      {"cloudflared tunnel run --token='abc.def'", "cloudflared tunnel run --token='[REDACTED]'"},
      // What only resembles them stays.
      {"mail support@elvodental.example", "mail support@elvodental.example"},
      {"mailto:support@elvodental.example", "mailto:support@elvodental.example"},
      {"basic information about the office", "basic information about the office"},
      {"ELVO-MAPL-9f05c2b4x and ELVO-MAP-9f05c2b4", "ELVO-MAPL-9f05c2b4x and ELVO-MAP-9f05c2b4"},
      {"at 12:30 in /srv/a:b@c", "at 12:30 in /srv/a:b@c"},
      {"keyeyJhIjoiNGQ1ZjA3YzEyMyIsInQiOiJi", "keyeyJhIjoiNGQ1ZjA3YzEyMyIsInQiOiJi"},
      {"service install [REDACTED_TUNNEL_TOKEN]", "service install [REDACTED_TUNNEL_TOKEN]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(r.Apply(c.in), c.want);
  }
}

// A known value goes in every form it is written in; a short one only where it is a setting's
// value, so that the report does not show where else those characters stand.
TEST(RedactorTest, KnownValuesInTheirEncodings) {
  Redactor r;
  r.AddSecret("p@ss w0rd/é");  // a proxy password
  r.AddSecret("10");           // a database password too short to look for everywhere
  r.AddSecret("ELVO-MAPL-9f05c2b4");
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"password p@ss w0rd/é here", "password [REDACTED] here"},
      {"http://u:p%40ss%20w0rd%2F%C3%A9@proxy", "http://[REDACTED]@proxy"},
      {"proxy u:p%40ss+w0rd%2f%c3%a9@proxy failed", "proxy [REDACTED]@proxy failed"},
      {"note p%40ss%20w0rd%2F%C3%A9 seen", "note [REDACTED] seen"},
      {R"(["p@ss w0rd\/é"])", R"(["[REDACTED]"])"},
      {R"({"pw":"p@ss w0rd\/\u00e9"})", R"({"pw":"[REDACTED]"})"},
      // The short one: as a setting's value only.
      {"Windows 10.0.17763 build 10", "Windows 10.0.17763 build 10"},
      {"port 3310 and pw 10 ok", "port 3310 and pw 10 ok"},
      {"Server=db;Uid=od;Pw=10;", "Server=db;Uid=od;Pw=[REDACTED];"},
      {"db pw: 10", "db pw: [REDACTED]"},
      {R"({"x":"10"})", R"({"x":"[REDACTED]"})"},
      {"code ELVO-MAPL-9f05c2b4", "code [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(r.Apply(c.in), c.want);
  }
}

// A peer's answer quoted in an error: secrets of a known shape out, and no more than the bound.
TEST(RedactorTest, OutsideExcerptRedactsAndCuts) {
  EXPECT_EQ(OutsideExcerpt("{\"error\":\"bad\",\"managementToken\":\"mgmt-7f3a9c2e41d84b6b0d11\"}\n"),
            "{\"error\":\"bad\",\"managementToken\":\"[REDACTED]\"}\n");
  const std::string long_body = std::string(600, 'a') + "tail";
  const std::string cut = OutsideExcerpt(long_body, 100);
  EXPECT_EQ(cut, std::string(100, 'a') + "…");
  // A cut never splits a character.
  const std::string wide = OutsideExcerpt(std::string(99, 'a') + "é and more", 100);
  EXPECT_EQ(wide, std::string(99, 'a') + "…");
  // A token that the cut would leave half of is still recognised.
  const std::string tokenAtEnd = OutsideExcerpt(std::string(90, 'a') + R"( "tunnelToken":"abcdefghijklmnopqrstuvwxyz")", 100);
  EXPECT_THAT(tokenAtEnd, Not(HasSubstr("abcdef")));
}

// A log line can be long (a peer's whole answer quoted in an error): redaction stays linear and
// does not recurse per character.
TEST(RedactorTest, LongLinesAreHandledWhole) {
  const std::string value(2 * 1024 * 1024, 'x');
  const std::string line = R"({"managementToken":")" + value + R"(","after":"kept"} Pwd=)" + value + " https://u:" + value + "@h";
  const std::string out = Redactor().Apply(line);
  EXPECT_EQ(out, R"({"managementToken":"[REDACTED]","after":"kept"} Pwd=[REDACTED] https://[REDACTED]@h)");
}

}  // namespace
}  // namespace connector
