// The self-update as it happens on the office server: the script the daemon writes, run by the
// command interpreter against the service manager, swapping the real executable.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/log.h"
#include "internal/connector/updater.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"
#include "tools/devcloud/devcloud_server.h"

namespace {

using namespace std::chrono_literals;
using connector::AgentConfig;
using connector::FileExists;
using connector::ReadFile;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

using testsupport::ProcessAlive;

// Runs sc.exe and tells whether it succeeded.
bool sc(const testsupport::WinSim& sim, const std::vector<std::string>& args) {
  auto out = sim.Sc(args);
  return out && out->exitCode == 0;
}

// A stand-in release of the daemon: says which one it is and runs until stopped.
std::string program(const std::string& version) { return "#!/bin/sh\n# " + version + "\nexec sleep 600\n"; }

// The daemon's own script, started the daemon's own way, on a machine whose ElvoDentalConnect
// service runs the managed executable.
class ScheduledSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = root.path() + "/bin";
    ASSERT_TRUE(connector::MkdirAll(bin));
    managed = bin + "/elvoconnect.exe";
    staged = bin + "/elvoconnect-update.exe";
    backup = bin + "/elvoconnect-old.exe";
    script = bin + "/apply-update.cmd";
    ASSERT_TRUE(connector::WriteFile(managed, program("current"), 0755));
    ASSERT_TRUE(connector::WriteFile(staged, program("new"), 0755));
    ASSERT_TRUE(sc(sim, {"create", "ElvoDentalConnect", "binPath=", "\"" + managed + "\" daemon", "start=", "auto"}));
    sim.StartService("ElvoDentalConnect");
    oldPid = sim.ServicePid("ElvoDentalConnect");
    ASSERT_GT(oldPid, 0);
    cfg.InstallRoot = root.path();
    cfg.BinaryPath = managed;
  }

  testsupport::WinSim sim;
  testsupport::TempDir root;
  connector::Logger logger;
  AgentConfig cfg;
  std::string bin, managed, staged, backup, script;
  int oldPid = 0;
};

TEST_F(ScheduledSwap, ReplacesTheExecutableAndRestartsTheService) {
  ASSERT_TRUE(connector::ScheduleSelfUpdate(cfg, staged, "2026.12.16-120000", logger));
  auto result = sim.WaitForScript();
  ASSERT_TRUE(result) << "the script did not finish";
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 0);

  EXPECT_EQ(*ReadFile(managed), program("new"));
  EXPECT_EQ(*ReadFile(backup), program("current"));
  EXPECT_FALSE(FileExists(staged));
  EXPECT_FALSE(FileExists(script)) << "the script removes itself after a swap";
  EXPECT_FALSE(ProcessAlive(oldPid));
  EXPECT_GT(sim.ServicePid("ElvoDentalConnect"), 0);
}

// The staged file vanishing must not leave the office without its daemon: the executable that was
// already moved aside comes back and the service starts again.
TEST_F(ScheduledSwap, VanishedStagedFileRestoresTheBackupAndRestartsTheService) {
  ASSERT_TRUE(connector::ScheduleSelfUpdate(cfg, staged, "2026.12.16-120000", logger));
  ASSERT_TRUE(connector::RemoveFile(staged));
  auto result = sim.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 1);

  EXPECT_EQ(*ReadFile(managed), program("current"));
  EXPECT_FALSE(FileExists(backup));
  const int pid = sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(pid, 0) << "the service runs again";
  EXPECT_NE(pid, oldPid);
}

// A staged file that vanishes while the swap waits for a locked executable: nothing was moved, the
// executable stays, and the service starts again.
TEST_F(ScheduledSwap, StagedFileRemovedWhileTheExecutableIsLocked) {
  sim.LockFile(managed);
  ASSERT_TRUE(connector::ScheduleSelfUpdate(cfg, staged, "2026.12.16-120000", logger));
  ASSERT_TRUE(waitUntil([&] { return !ProcessAlive(oldPid); }));
  ASSERT_TRUE(connector::RemoveFile(staged));
  auto result = sim.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("exitCode", -1), 1);
  EXPECT_EQ(*ReadFile(managed), program("current"));
  EXPECT_GT(sim.ServicePid("ElvoDentalConnect"), 0);
}

// The whole road: the real daemon, installed as the ElvoDentalConnect service, is asked through
// its management API to update; it downloads the offered release from the cloud, verifies it,
// schedules the swap and is replaced by the release, which then answers again.
TEST(DaemonSelfUpdate, RemoteUpdateReplacesTheRunningDaemon) {
  testsupport::WinSim sim;
  testsupport::TempDir root;
  const std::string bin = root.path() + "/bin";
  const std::string managed = bin + "/elvoconnect.exe";
  ASSERT_TRUE(connector::MkdirAll(bin));
  std::filesystem::copy_file(ELVO_EXE, managed);
  ::chmod(managed.c_str(), 0755);

  // The release is the program itself with an extra trailing byte, so that the swap shows.
  const std::string release = root.path() + "/release.exe";
  std::filesystem::copy_file(ELVO_EXE, release);
  std::ofstream(release, std::ios::app | std::ios::binary) << '\n';
  devcloud::Server cloud;
  devcloud::OfferedRelease offer;
  offer.Version = "2026.12.16-120000";
  offer.File = release;
  cloud.SetRelease(offer);
  ASSERT_TRUE(cloud.Start());

  const std::string token = "mgmt-token-update-e2e";
  AgentConfig cfg;
  cfg.Code = "ELVO-UPDT-0001";
  cfg.OrganizationID = "org_update";
  cfg.APIBase = cloud.BaseURL();
  cfg.ManagementToken = token;
  cfg.ManagementPort = testsupport::FreeLoopbackPort();
  cfg.TargetPort = connector::kStableAPIPort;
  cfg.BinaryPath = managed;
  ASSERT_TRUE(connector::SaveAgentConfig(root.path(), &cfg));
  ASSERT_TRUE(sc(sim, {"create", "ElvoDentalConnect", "binPath=",
                      "\"" + managed + "\" daemon --install-root \"" + root.path() + "\" --api-base \"" +
                          cloud.BaseURL() + "\"",
                      "start=", "auto"}));
  sim.StartService("ElvoDentalConnect");
  const int oldPid = sim.ServicePid("ElvoDentalConnect");

  httplib::Client client("127.0.0.1", cfg.ManagementPort);
  client.set_read_timeout(60, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto healthy = [&] {
    auto res = client.Get("/mgmt/health", auth);
    return res && res->status == 200;
  };
  ASSERT_TRUE(waitUntil(healthy)) << sim.ServiceLog("ElvoDentalConnect");

  auto res = client.Post("/mgmt/update", auth, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(res->body, R"({"ok":true,"status":"scheduled"})");

  auto result = sim.WaitForScript(1, 60s);
  ASSERT_TRUE(result) << "the swap script did not finish";
  EXPECT_EQ(result->value("exitCode", -1), 0) << result->dump();
  EXPECT_EQ(*ReadFile(managed), *ReadFile(release));
  EXPECT_TRUE(FileExists(bin + "/elvoconnect-old.exe"));
  EXPECT_FALSE(FileExists(bin + "/elvoconnect-update.exe"));
  EXPECT_FALSE(FileExists(bin + "/apply-update.cmd"));
  EXPECT_FALSE(ProcessAlive(oldPid));
  const int newPid = sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(newPid, 0);
  EXPECT_NE(newPid, oldPid);
  EXPECT_TRUE(waitUntil(healthy)) << "the new daemon answers";

  const auto starts = sim.Invocations("cmd.exe");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/C", "start", "", "/B", bin + "/apply-update.cmd"}));
  EXPECT_EQ(starts[0].cwd, bin);
  const std::string log = *ReadFile(root.path() + "/logs/elvoconnect-daemon.log");
  EXPECT_NE(log.find("update scheduled from dev to 2026.12.16-120000"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  sim.StopAll();
  cloud.Stop();
}

}  // namespace
