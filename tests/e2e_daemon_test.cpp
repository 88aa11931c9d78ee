// The built program in daemon mode, as a separate process, spoken to over real HTTP.

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connector/config.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/version.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "e2e-Token-5f1c9a0b7d2e";

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testsupport::FreeLoopbackPort();
    cloudPort = testsupport::FreeLoopbackPort();  // nothing listens there
    cfg.Code = "ABCD-EFGH";
    cfg.OrganizationID = "org_e2e";
    cfg.PracticeName = "E2E <Dental> & Co";
    cfg.APIBase = "https://from-the-file.example";
    cfg.ManagementToken = kToken;
    cfg.ManagementPort = port;
    cfg.TunnelHostname = "e2e.tunnel.example";
    cfg.TargetPort = 30223;
    cfg.BinaryPath = root.path() + "/bin/elvoconnect.exe";
    ASSERT_TRUE(SaveAgentConfig(root.path(), &cfg));
  }

  std::unique_ptr<testsupport::ChildProcess> start() {
    return testsupport::ChildProcess::Start(
        {ELVO_EXE, "daemon", "--install-root", root.path(), "--api-base",
         "http://127.0.0.1:" + std::to_string(cloudPort) + "/"},
        output.path());
  }

  bool waitForHealth(testsupport::ChildProcess& child) {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 1000 && child.Running(); ++i) {
      auto res = client.Get("/mgmt/health", {{"Authorization", "Bearer " + kToken}});
      if (res && res->status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string log() const { return testsupport::ReadWholeFile(root.path() + "/logs/elvoconnect-daemon.log"); }

  testsupport::TempDir root;
  testsupport::TempDir output;
  AgentConfig cfg;
  int port = 0;
  int cloudPort = 0;
};

TEST_F(DaemonProcess, ServesTheManagementAPIAndStopsOnSIGTERM) {
  auto child = start();
  ASSERT_TRUE(waitForHealth(*child)) << child->Stderr();
  httplib::Client client("127.0.0.1", port);
  const httplib::Headers auth{{"Authorization", "Bearer " + kToken}};

  // health
  auto res = client.Get("/mgmt/health", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true,"version":")" + CurrentVersion() + R"("})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // the token guards everything
  for (const char* path : {"/mgmt/health", "/mgmt/status", "/mgmt/logs", "/mgmt/config", "/mgmt/patient-photo"}) {
    SCOPED_TRACE(path);
    res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"error":"Unauthorized"})");
    res = client.Get(path, {{"Authorization", "Bearer " + kToken + "x"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  for (const char* path : {"/mgmt/restart", "/mgmt/repair", "/mgmt/update"}) {
    SCOPED_TRACE(path);
    res = client.Post(path, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    res = client.Get(path, auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, R"({"error":"Method not allowed"})");
  }
  res = client.Post("/mgmt/health", auth, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  res = client.Get("/mgmt/health/", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");

  // status and config documents
  res = client.Get("/mgmt/status", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto status = ParseJSON(res->body);
  ASSERT_TRUE(status) << res->body;
  EXPECT_EQ((*status)["ok"], false);
  EXPECT_EQ((*status)["config"]["organizationId"], "org_e2e");
  EXPECT_EQ((*status)["config"]["managementPort"], port);
  // The watchdog's first pass and the heartbeat's first (failing) send may be journalled before or after the start event.
  bool started = false;
  for (const auto& event : (*status)["events"]) {
    started = started || event["message"] == "ElvoDental Connect daemon started";
  }
  EXPECT_TRUE(started) << res->body;
  EXPECT_EQ(res->body.find(kToken), std::string::npos);
  res = client.Get("/mgmt/config", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"("practiceName":"E2E \u003cDental\u003e \u0026 Co")"), std::string::npos) << res->body;

  // the configuration route rewrites agent.json in its exact format
  res = client.Post("/mgmt/config", auth, R"({"imagesRoot":"  \\\\nas\\Röntgen\\Bilder "})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"imagesRootConfigured":true,"ok":true})");
  AgentConfig expected = cfg;
  expected.ImagesRoot = "\\\\nas\\Röntgen\\Bilder";
  // The record saved is the daemon's own, which took its API base from the command line.
  expected.APIBase = "http://127.0.0.1:" + std::to_string(cloudPort);
  EXPECT_EQ(testsupport::ReadWholeFile(root.path() + "/config/agent.json"), EncodeAgentConfig(expected));
  struct stat st {};
  ::stat((root.path() + "/config/agent.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* body : {"{}", R"({"imagesRoot":5})", R"({"imagesRoot":"relative"})", "not json"}) {
    SCOPED_TRACE(body);
    res = client.Post("/mgmt/config", auth, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  EXPECT_EQ(testsupport::ReadWholeFile(root.path() + "/config/agent.json"), EncodeAgentConfig(expected));

  // the log tail
  res = client.Get("/mgmt/logs", auth);
  ASSERT_TRUE(res);
  auto logs = ParseJSON(res->body);
  ASSERT_TRUE(logs);
  // The heartbeat and watchdog workers also log (nothing listens at the API base, no tunnel
  // service exists here), so look for our lines rather than count them or rely on their order.
  const auto& lines = (*logs)["lines"];
  ASSERT_GE(lines.size(), 2u);
  auto hasLine = [&](const std::string& text) {
    for (const auto& line : lines) {
      if (line.get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(hasLine("[INFO] ElvoDental Connect daemon started"));
  EXPECT_TRUE(hasLine("[INFO] imagesRoot provisioned via management API"));

  child->Signal(SIGTERM);
  const auto code = child->Wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << child->Stderr();
  EXPECT_EQ(child->Stderr(), "");
  const std::string text = log();
  EXPECT_NE(text.find("[INFO] ElvoDental Connect daemon stopped\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(child->Stdout().find(kToken), std::string::npos);
  EXPECT_FALSE(testsupport::RawConnection(port).ok());
}

// The images folder as the service sees it, checked at start: a drive mapped at a user's logon
// does not exist for the service, which says so in its journal and so in its status.
TEST_F(DaemonProcess, ImagesFolderTheServiceCannotUseIsReportedAtStart) {
  testsupport::TempDir machine;
  testsupport::ScopedEnv drives("WINSIM_DRIVES", "c:=" + machine.path());
  cfg.ImagesRoot = "Z:\\OpenDentImages";
  ASSERT_TRUE(SaveAgentConfig(root.path(), &cfg));
  auto child = start();
  ASSERT_TRUE(waitForHealth(*child)) << child->Stderr();
  httplib::Client client("127.0.0.1", port);
  const httplib::Headers auth{{"Authorization", "Bearer " + kToken}};
  const std::string warning =
      "imagesRoot is on a drive the background service cannot use (no drive of this computer): the service runs as "
      "the computer's system account, which has no drives mapped at a user's logon; use a UNC path "
      "(\\\\server\\share\\folder) that the computer account can read";
  const bool reported = testsupport::Eventually([&] {
    auto res = client.Get("/mgmt/status", auth);
    if (!res || res->status != 200) return false;
    auto status = ParseJSON(res->body);
    if (!status) return false;
    for (const auto& event : (*status)["events"]) {
      if (event["level"] == "WARN" && event["message"] == warning) return true;
    }
    return false;
  });
  EXPECT_TRUE(reported) << log();
  EXPECT_NE(log().find("[WARN] " + warning + "\n"), std::string::npos) << log();
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->Wait(20s).has_value());
}

// The whole program with its management port held by another process (this test): it names the
// holder, keeps running and serves as soon as the port is free.
TEST_F(DaemonProcess, ManagementPortTakenNamesTheHolderAndIsTakenOnceFree) {
  auto taken = std::make_unique<testsupport::PortHolder>(port);
  ASSERT_TRUE(taken->ok());
  testsupport::ScopedEnv retry("ELVO_TIMING", "managementBindRetry=20,managementBindRetryMax=100");
  auto child = start();
  const std::string listenError = fmt::format(
      "[ERROR] listen on management port {}: bind 127.0.0.1:{}: address already in use; the port is held by ", port,
      port);
  EXPECT_TRUE(testsupport::Eventually([&] { return log().find(listenError) != std::string::npos; })) << log();
  EXPECT_NE(log().find(fmt::format("(PID {}); trying again until it is free\n", ::getpid())), std::string::npos)
      << log();
  EXPECT_TRUE(child->Running()) << "the daemon ended on a taken port";
  taken.reset();
  EXPECT_TRUE(waitForHealth(*child)) << log();
  child->Signal(SIGTERM);
  const auto code = child->Wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace connector
