// Remote actions of the management API (restart, repair, update): first through the dispatcher on a
// simulated machine, then over real HTTP against the built daemon running as its own process.

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/server.h"
#include "internal/connector/sha256.h"
#include "internal/connector/timing.h"
#include "internal/connector/updater.h"
#include "internal/connector/version.h"
#include "tests/support/child_process.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "remote-actions-Token-31337";
const std::string kTunnelToken = "tunnel-token-must-not-leak-77";
const std::string kOtherVersion = "2099.01.01-000000";
const std::string kZeroDigest(64, '0');

std::string okStatus(const std::string& word) { return R"({"ok":true,"status":")" + word + R"("})"; }
std::string errorJSON(const std::string& text) { return R"({"error":")" + text + R"("})"; }

// A simulated office server with the tunnel client installed in <root>/bin.
struct Machine {
  testsupport::EHRMachine ehr;
  testsupport::TempDir root;
  std::string tunnelExe = root.path() + "/bin/cloudflared.exe";

  Machine() { testsupport::WinSim::InstallToolCopy(tunnelExe); }
  void installTunnel(bool start) {
    testsupport::LogCapture setup;
    ASSERT_TRUE(InstallCloudflaredService(setup.logger(), tunnelExe, kTunnelToken));
    if (start) {
      ASSERT_TRUE(StartCloudflaredService(setup.logger()));
    }
  }
};

// ---- through the dispatcher ---------------------------------------------------------------------

class RemoteActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(IsTCPPortListening(kStableAPIPort)) << "something else listens on 30223";
    Timing t = timing();
    t.servicePause = 10ms;
    t.portPollInterval = 50ms;
    t.apiServicePortWait = 5s;
    scoped.emplace(t);
    ASSERT_TRUE(cloud.Start());
    cfg.OrganizationID = "org_actions";
    cfg.APIBase = cloud.BaseURL();
    cfg.ManagementToken = kToken;
    cfg.ManagementPort = testsupport::FreeLoopbackPort();
    cfg.TargetPort = 30222;  // a remote repair does not care
    cfg.InstallRoot = m.root.path();
    cfg.BinaryPath = m.root.path() + "/bin/elvoconnect.exe";
    auto l = Logger::NewDaemonLogger(m.root.path());
    ASSERT_TRUE(l) << l.error().message();
    logger = std::move(*l);
    newServer();
  }
  // A fresh state and server, as after a daemon restart.
  void newServer() {
    server.reset();
    updater.reset();
    state = std::make_unique<DaemonState>();
    updater = std::make_unique<Updater>(cfg, *logger, *state, 5s);
    auto s = ManagementServer::NewManagementServer(cfg, *logger, *state, updater.get());
    ASSERT_TRUE(s);
    server = std::move(*s);
  }

  ServerResponse call(const std::string& method, const std::string& path, std::stop_token stop = {}) {
    ServerRequest r = ServerRequest::WithBody(method, path, R"({"ignored":true})");
    r.headers.emplace_back("Authorization", "Bearer " + kToken);
    r.query.emplace_back("ignored", "1");
    r.stop = std::move(stop);
    ServerResponse w;
    server->Dispatch(r, w);
    return w;
  }
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    for (const RuntimeEvent& e : state->Snapshot(cfg).Events.value_or(std::vector<RuntimeEvent>{})) {
      out.push_back(e.Level + " " + e.Message);
    }
    return out;
  }
  DaemonStatus status() const { return state->Snapshot(cfg); }
  std::string logText() const { return testsupport::ReadWholeFile(logger->Path()); }

  void offerRelease(const std::string& version, std::optional<std::string> sha256) {
    releaseFile = m.root.path() + "/release-" + version + ".bin";
    std::ofstream(releaseFile, std::ios::binary) << "release bytes of " << version;
    devcloud::OfferedRelease release;
    release.Version = version;
    release.File = releaseFile;
    release.SHA256 = std::move(sha256);
    cloud.SetRelease(release);
  }

  std::optional<ScopedTiming> scoped;
  Machine m;
  devcloud::Server cloud;
  AgentConfig cfg;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<DaemonState> state;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<ManagementServer> server;
  std::string releaseFile;
};

TEST_F(RemoteActions, MethodIsCheckedBeforeTheCooldown) {
  const struct {
    const char* path;
    const char* action;
  } routes[] = {{"/mgmt/restart", "restart"}, {"/mgmt/repair", "repair"}, {"/mgmt/update", "update"}};
  for (const auto& route : routes) {
    for (const char* method : {"GET", "PUT", "post", "Post", "HEAD", "DELETE", "PATCH"}) {
      SCOPED_TRACE(std::string(method) + " " + route.path);
      const ServerResponse w = call(method, route.path);
      EXPECT_EQ(w.status, 405);
      EXPECT_EQ(w.body, errorJSON("Method not allowed"));
      EXPECT_EQ(w.Header("Content-Type"), "application/json");
    }
    // None of these started the cooldown: the action is still allowed now.
    EXPECT_TRUE(state->allowRemoteAction(route.action, Clock::now())) << route.action;
  }
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(cloud.RequestsTo("/api/version").empty());
}

TEST_F(RemoteActions, RestartSucceedsThenIsRateLimited) {
  m.installTunnel(true);
  const int before = m.ehr.sim.ServicePid("cloudflared");
  // A stale limit flag from the watchdog is cleared by a successful restart.
  state->markServiceFailure("cloudflared", Error("old failure"), true);

  ServerResponse w = call("POST", "/mgmt/restart");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, okStatus("restarted"));
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_NE(m.ehr.sim.ServicePid("cloudflared"), before) << "a new tunnel client process";
  EXPECT_TRUE(IsCloudflaredRunning());
  const DaemonStatus s = status();
  EXPECT_TRUE(s.Cloudflared.Running);
  EXPECT_EQ(s.Cloudflared.Restarts, 1);
  EXPECT_EQ(s.Cloudflared.LastRepairResult, "remote restart");
  EXPECT_EQ(s.Cloudflared.LastError, "");
  EXPECT_FALSE(s.Cloudflared.MaxRestartsHit);
  EXPECT_EQ(journal(), std::vector<std::string>{"INFO cloudflared restarted via management API"});

  w = call("POST", "/mgmt/restart");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, errorJSON("Restart is rate limited"));
  EXPECT_EQ(journal().size(), 1u) << "a refusal records nothing";
  EXPECT_EQ(status().Cloudflared.Restarts, 1);
  EXPECT_EQ(logText().find(kTunnelToken), std::string::npos);
}

TEST_F(RemoteActions, FailedRestartStillStartsTheCooldown) {
  // No tunnel service at all: the start is refused.
  state->markServiceFailure("cloudflared", std::nullopt, true);
  ServerResponse w = call("POST", "/mgmt/restart");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, errorJSON("sc.exe failed: exit status 36"));
  const DaemonStatus s = status();
  EXPECT_EQ(s.Cloudflared.LastError, "sc.exe failed: exit status 36");
  EXPECT_FALSE(s.Cloudflared.MaxRestartsHit);
  EXPECT_EQ(s.Cloudflared.Restarts, 0);
  EXPECT_EQ(journal(), std::vector<std::string>{"ERROR remote cloudflared restart failed: sc.exe failed: exit status 36"});

  w = call("POST", "/mgmt/restart");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, errorJSON("Restart is rate limited"));
}

TEST_F(RemoteActions, CooldownOfFiveMinutesPerAction) {
  m.installTunnel(true);
  m.ehr.Listen(kStableAPIPort);  // the repair finds the API already up
  const struct {
    const char* name;
    std::optional<std::chrono::seconds> lastRestart;  // how long ago the last restart was allowed
    int status;
  } cases[] = {
      {"first restart since start", std::nullopt, 200},
      {"299 s after the last", 299s, 429},
      {"300 s after the last", 300s, 200},
      {"an hour after the last", 3600s, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newServer();
    if (c.lastRestart) {
      ASSERT_TRUE(state->allowRemoteAction("restart", Clock::now() - *c.lastRestart));
    }
    const ServerResponse w = call("POST", "/mgmt/restart");
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.body, c.status == 200 ? okStatus("restarted") : errorJSON("Restart is rate limited"));
    // A repair in between has its own cooldown.
    const ServerResponse repair = call("POST", "/mgmt/repair");
    EXPECT_EQ(repair.status, 200) << repair.body;
    EXPECT_EQ(repair.body, okStatus("repaired"));
  }
}

TEST_F(RemoteActions, RepairIgnoresTheTargetPort) {
  ASSERT_EQ(cfg.TargetPort, 30222);
  m.ehr.InstallAPIServiceExe(m.ehr.exe);
  m.ehr.WriteConfig(m.ehr.econConfig);
  ServerResponse w = call("POST", "/mgmt/repair");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, okStatus("repaired"));
  EXPECT_TRUE(IsTCPPortListening(kStableAPIPort));
  const DaemonStatus s = status();
  EXPECT_TRUE(s.ODAPI.Running);
  EXPECT_EQ(s.ODAPI.Restarts, 1);
  EXPECT_EQ(s.ODAPI.LastRepairResult, "remote repair");
  EXPECT_EQ(journal(), std::vector<std::string>{"INFO EHR API service repaired via management API"});
  EXPECT_NE(logText().find("OpenDental API Service repair completed successfully"), std::string::npos);

  w = call("POST", "/mgmt/repair");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, errorJSON("Repair is rate limited"));
}

// The repair saw the API service listening (here: already up), but the port is closed again by the
// time the handler probes it: the repair still counts and answers "repaired", while the service
// is recorded as not running.
TEST_F(RemoteActions, RepairThatSucceedsWhileThePortStaysClosed) {
  // A listener on 30223 that takes exactly one connection (the repair's own look) and then closes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kStableAPIPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  std::thread once([fd] {
    pollfd p{fd, POLLIN, 0};
    const int c = ::poll(&p, 1, 20000) == 1 ? ::accept(fd, nullptr, nullptr) : -1;
    ::close(fd);
    if (c >= 0) ::close(c);
  });

  const ServerResponse w = call("POST", "/mgmt/repair");
  once.join();
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, okStatus("repaired"));
  EXPECT_FALSE(IsTCPPortListening(kStableAPIPort));
  const DaemonStatus s = status();
  EXPECT_FALSE(s.ODAPI.Running);
  EXPECT_EQ(s.ODAPI.Restarts, 1);
  EXPECT_EQ(s.ODAPI.LastRepairResult, "remote repair");
  EXPECT_EQ(journal(), std::vector<std::string>{"INFO EHR API service repaired via management API"});
}

TEST_F(RemoteActions, FailedRepair) {
  const ServerResponse w = call("POST", "/mgmt/repair");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, errorJSON("OpenDentalAPIService.exe was not found on this server"));
  const DaemonStatus s = status();
  EXPECT_EQ(s.ODAPI.LastError, "OpenDentalAPIService.exe was not found on this server");
  EXPECT_EQ(s.ODAPI.Restarts, 0);
  EXPECT_EQ(journal(),
            std::vector<std::string>{"ERROR remote EHR repair failed: OpenDentalAPIService.exe was not found on this server"});
}

TEST_F(RemoteActions, UpdateAnswers) {
  {
    SCOPED_TRACE("the offered version is the running one");
    offerRelease(CurrentVersion(), std::nullopt);
    ServerResponse w = call("POST", "/mgmt/update");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, okStatus("current"));
    EXPECT_NE(logText().find("[INFO] update check complete: already on latest version " + CurrentVersion() + "\n"),
              std::string::npos);
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(IsZeroTime(status().LastUpdateCheck));
    w = call("POST", "/mgmt/update");
    EXPECT_EQ(w.status, 429);
    EXPECT_EQ(w.body, errorJSON("Update is rate limited"));
    EXPECT_EQ(cloud.RequestsTo("/api/version").size(), 1u);
  }
  {
    SCOPED_TRACE("another version with a wrong digest");
    newServer();
    offerRelease(kOtherVersion, kZeroDigest);
    auto digest = Sha256Hex(testsupport::ReadWholeFile(releaseFile));
    ASSERT_TRUE(digest);
    const std::string mismatch = "release sha256 mismatch: expected " + kZeroDigest + " got " + *digest;
    const ServerResponse w = call("POST", "/mgmt/update");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, errorJSON(mismatch));
    EXPECT_EQ(journal(), std::vector<std::string>{"ERROR remote update failed: " + mismatch});
    EXPECT_EQ(status().LastUpdateErr, mismatch);
    EXPECT_TRUE(m.ehr.sim.Invocations("cmd.exe").empty()) << "nothing was scheduled";
  }
  {
    SCOPED_TRACE("another version with its digest: scheduled");
    newServer();
    offerRelease(kOtherVersion, std::nullopt);
    const ServerResponse w = call("POST", "/mgmt/update");
    EXPECT_EQ(w.status, 202);
    EXPECT_EQ(w.body, okStatus("scheduled"));
    EXPECT_EQ(journal(), std::vector<std::string>{"INFO update scheduled from " + CurrentVersion() + " to " +
                                                  kOtherVersion});
    // The script was started detached; it records itself once it runs.
    EXPECT_TRUE(m.ehr.sim.WaitForScript(1));
    EXPECT_EQ(m.ehr.sim.Invocations("cmd.exe").size(), 1u);
  }
}

TEST_F(RemoteActions, UpdateIsBoundToTheRequest) {
  offerRelease(kOtherVersion, std::nullopt);
  devcloud::Fault slow;
  slow.DelayMs = 20000;
  cloud.SetFault("/api/version", slow);
  std::stop_source abandon;
  const auto started = std::chrono::steady_clock::now();
  std::jthread abandoner([&] {
    std::this_thread::sleep_for(200ms);
    abandon.request_stop();
  });
  const ServerResponse w = call("POST", "/mgmt/update", abandon.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the fetch stopped with the request";
  EXPECT_EQ(w.status, 500);
  const auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("ERROR remote update failed: ", 0), 0u) << events[0];
  cloud.ClearFaults();
  cloud.Stop();
}

// ---- over HTTP against the built daemon ---------------------------------------------------------

class DaemonActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(IsTCPPortListening(kStableAPIPort)) << "something else listens on 30223";
    ASSERT_TRUE(cloud.Start());
    // The watchdog's first pass finds everything healthy and stays quiet: the tunnel client runs,
    // the EHR API answers, no tunnel hostname to probe.
    m.installTunnel(true);
    m.ehr.Listen(kStableAPIPort);
    drive = m.root.path() + "/drive-c";
    fs::create_directories(drive + "/Images");
    std::ofstream(drive + "/Images/p1.jpg", std::ios::binary) << photo;
    port = testsupport::FreeLoopbackPort();
    cfg.Code = "ELVO-TEST-0001";
    cfg.OrganizationID = "org_remote";
    cfg.PracticeName = "Remote Dental";
    cfg.APIBase = "https://unused.example";
    cfg.ManagementToken = kToken;
    cfg.ManagementPort = port;
    cfg.TargetPort = kStableAPIPort;
    cfg.BinaryPath = m.root.path() + "/bin/elvoconnect.exe";
    cfg.ImagesRoot = "C:\\Images";
    ASSERT_TRUE(SaveAgentConfig(m.root.path(), &cfg));
  }
  void TearDown() override {
    if (child && child->Running()) {
      child->Signal(SIGTERM);
      (void)child->Wait(30s);
    }
  }

  void start() {
    child = testsupport::ChildProcess::Start(
        {ELVO_EXE, "daemon", "--install-root", m.root.path(), "--api-base", cloud.BaseURL()}, output.path(),
        {{"WINSIM_DRIVES", "c:=" + drive}});
    ASSERT_TRUE(child);
    httplib::Client c("127.0.0.1", port);
    const bool up = testsupport::Eventually([&] {
      auto res = c.Get("/mgmt/health", auth);
      return res && res->status == 200;
    });
    ASSERT_TRUE(up) << child->Stderr();
  }
  httplib::Result post(const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c.Post(path, auth, "", "application/json");
  }
  Json statusDoc() {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/mgmt/status", auth);
    if (!res || res->status != 200) return Json();
    auto doc = ParseJSON(res->body);
    return doc ? *doc : Json();
  }
  // The watchdog's first pass, as the status document shows it once the pass has looked at both
  // services (the time of the pass is recorded as it begins).
  void expectQuietFirstPass() {
    const std::string never = "0001-01-01T00:00:00Z";
    Json doc;
    ASSERT_TRUE(testsupport::Eventually([&] {
      doc = statusDoc();
      return doc.is_object() && doc["lastCheck"] != never && doc["odApi"]["lastObservedAt"] != never;
    })) << doc.dump();
    EXPECT_EQ(doc["cloudflared"]["running"], true) << doc.dump();
    EXPECT_EQ(doc["odApi"]["running"], true) << doc.dump();
    EXPECT_EQ(doc["issuesDetected"], 0) << doc.dump();
    EXPECT_EQ(doc["ok"], true) << doc.dump();
  }
  std::string stopAndReadLog() {
    child->Signal(SIGTERM);
    const auto code = child->Wait(30s);
    EXPECT_EQ(code, std::optional<int>(0)) << child->Stderr();
    const std::string log = testsupport::ReadWholeFile(m.root.path() + "/logs/elvoconnect-daemon.log");
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find(kTunnelToken), std::string::npos);
    return log;
  }

  const httplib::Headers auth{{"Authorization", "Bearer " + kToken}};
  const std::string photo = std::string("\xff\xd8\xff\xe0 a patient photo ") + '\0' + " with a NUL";
  Machine m;
  devcloud::Server cloud;
  testsupport::TempDir output;
  std::string drive;
  AgentConfig cfg;
  int port = 0;
  std::unique_ptr<testsupport::ChildProcess> child;
};

TEST_F(DaemonActions, RestartRepairUpdateAndPhotos) {
  devcloud::OfferedRelease release;
  release.Version = CurrentVersion();
  release.File = m.root.path() + "/release.bin";
  std::ofstream(release.File) << "same version";
  cloud.SetRelease(release);
  start();
  expectQuietFirstPass();

  {
    SCOPED_TRACE("a photo, streamed with exactly its headers");
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/mgmt/patient-photo?filePath=c%3A%2Fimages%2FP1.JPG", auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, photo);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "private, no-store");
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(photo.size()));
    // A range asked for changes nothing: the whole photo, from its first byte.
    httplib::Headers ranged = auth;
    ranged.emplace("Range", "bytes=4-9");
    res = c.Get("/mgmt/patient-photo?filePath=c%3A%2Fimages%2FP1.JPG", ranged);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, photo);
    EXPECT_FALSE(res->has_header("Content-Range"));
    res = c.Get("/mgmt/patient-photo?filePath=C%3A%5CImages%5C..%5Cp1.jpg", auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, errorJSON("Path is not permitted"));
  }

  const int tunnelPid = m.ehr.sim.ServicePid("cloudflared");
  auto res = post("/mgmt/restart");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, okStatus("restarted"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(m.ehr.sim.ServicePid("cloudflared"), tunnelPid);
  res = post("/mgmt/restart");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->body, errorJSON("Restart is rate limited"));

  // Another action in between is allowed.
  res = post("/mgmt/repair");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, okStatus("repaired"));

  res = post("/mgmt/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, okStatus("current"));
  res = post("/mgmt/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->body, errorJSON("Update is rate limited"));

  const Json doc = statusDoc();
  EXPECT_EQ(doc["cloudflared"]["restarts"], 1);
  EXPECT_EQ(doc["cloudflared"]["lastRepairResult"], "remote restart");
  EXPECT_EQ(doc["odApi"]["restarts"], 1);
  EXPECT_EQ(doc["odApi"]["lastRepairResult"], "remote repair");
  EXPECT_FALSE(doc.contains("lastUpdateError")) << doc.dump();

  const std::string log = stopAndReadLog();
  for (const char* line : {"[INFO] cloudflared restarted via management API\n",
                           "[INFO] EHR API service repaired via management API\n",
                           "[WARN] patient-photo denied (path is not a structurally valid image path): unparseable\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_NE(log.find("[INFO] update check complete: already on latest version " + CurrentVersion() + "\n"),
            std::string::npos)
      << log;
}

TEST_F(DaemonActions, FailuresAndSimultaneousRequests) {
  devcloud::OfferedRelease release;
  release.Version = kOtherVersion;
  release.File = m.root.path() + "/release.bin";
  std::ofstream(release.File) << "another version";
  release.SHA256 = kZeroDigest;
  cloud.SetRelease(release);
  m.ehr.sim.InjectFailure("sc.exe", "start", "cloudflared", 1053);
  start();
  expectQuietFirstPass();

  auto res = post("/mgmt/restart");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, errorJSON("sc.exe failed: exit status 29"));
  res = post("/mgmt/restart");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429) << "a failed restart starts the cooldown too";
  EXPECT_EQ(res->body, errorJSON("Restart is rate limited"));

  auto digest = Sha256Hex("another version");
  ASSERT_TRUE(digest);
  const std::string mismatch = "release sha256 mismatch: expected " + kZeroDigest + " got " + *digest;
  res = post("/mgmt/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, errorJSON(mismatch));

  // Two repairs at the same moment: only one proceeds.
  auto a = std::async(std::launch::async, [&] { return post("/mgmt/repair"); });
  auto b = std::async(std::launch::async, [&] { return post("/mgmt/repair"); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  std::multiset<std::pair<int, std::string>> answers{{ra->status, ra->body}, {rb->status, rb->body}};
  EXPECT_EQ(answers, (std::multiset<std::pair<int, std::string>>{{200, okStatus("repaired")},
                                                                 {429, errorJSON("Repair is rate limited")}}));

  const Json doc = statusDoc();
  EXPECT_EQ(doc["cloudflared"]["lastError"], "sc.exe failed: exit status 29");
  EXPECT_EQ(doc["cloudflared"]["restarts"], 0);
  EXPECT_EQ(doc["odApi"]["restarts"], 1);
  EXPECT_EQ(doc["lastUpdateError"], mismatch);
  std::vector<std::string> messages;
  for (const auto& e : doc["events"]) messages.push_back(e["level"].get<std::string>() + " " + e["message"].get<std::string>());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "ERROR remote cloudflared restart failed: sc.exe failed: exit status 29"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "ERROR remote update failed: " + mismatch), messages.end());

  (void)stopAndReadLog();
}

TEST_F(DaemonActions, ACallerThatGoesAwayStopsItsUpdate) {
  devcloud::OfferedRelease release;
  release.Version = kOtherVersion;
  release.File = m.root.path() + "/release.bin";
  std::ofstream(release.File) << "another version";
  cloud.SetRelease(release);
  devcloud::Fault slow;
  slow.DelayMs = 60000;
  cloud.SetFault("/api/version", slow);
  start();
  expectQuietFirstPass();

  const auto started = std::chrono::steady_clock::now();
  {
    testsupport::RawConnection c(port);
    ASSERT_TRUE(c.Send("POST /mgmt/update HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                       "\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(testsupport::Eventually([&] { return !cloud.RequestsTo("/api/version").empty(); }))
        << "the check is under way";
  }  // the caller hangs up
  std::string failure;
  ASSERT_TRUE(testsupport::Eventually([&] {
    const Json doc = statusDoc();
    for (const auto& e : doc["events"]) {
      const std::string message = e["message"].get<std::string>();
      if (message.starts_with("remote update failed: ")) failure = message;
    }
    return !failure.empty();
  }, 20s)) << "the check stopped with its caller";
  EXPECT_EQ(failure, "remote update failed: request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "long before the cloud would have answered";
  cloud.ClearFaults();
  (void)stopAndReadLog();
}

}  // namespace
}  // namespace connector
