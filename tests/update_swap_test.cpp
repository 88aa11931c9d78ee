// The self-update as it happens on the office server: the script the daemon writes, run by the
// command interpreter against the service manager, swapping the real executable.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/log.h"
#include "internal/connector/strings.h"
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
using connector::TrimSpace;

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

// Stand-in releases of the daemon. Each says which one it is; a healthy one writes the health
// marker beside itself on start, as the daemon does once its management server listens, then runs
// until stopped.
std::string program(const std::string& version) { return "#!/bin/sh\n# " + version + "\nexec sleep 600\n"; }
std::string provingProgram(const std::string& version) {
  return "#!/bin/sh\n# " + version + "\necho " + version + " > \"$(dirname \"$0\")/update-ok\"\nexec sleep 600\n";
}
std::string crashingProgram(const std::string& version) { return "#!/bin/sh\n# " + version + "\nexit 3\n"; }
// The daemon's own script, started the daemon's own way, on a machine whose ElvoDentalConnect
// service runs the managed executable.
class ScheduledSwap : public ::testing::Test {
 public:
  void SetUp() override {
    bin = root.path() + "/bin";
    ASSERT_TRUE(connector::MkdirAll(bin));
    managed = bin + "/elvoconnect.exe";
    staged = bin + "/elvoconnect-update.exe";
    backup = bin + "/elvoconnect-old.exe";
    script = bin + "/apply-update.cmd";
    marker = bin + "/update-ok";
    failedRecord = bin + "/update-failed";
    attemptRecord = bin + "/update-attempt";
    cfg.InstallRoot = root.path();
    cfg.BinaryPath = managed;
  }

  // Installs `current` as the running service and `next` as the staged release.
  void Machine(const std::string& current, const std::string& next) {
    ASSERT_TRUE(connector::WriteFile(managed, current, 0755));
    ASSERT_TRUE(connector::WriteFile(staged, next, 0755));
    ASSERT_TRUE(sc(sim, {"create", "ElvoDentalConnect", "binPath=", "\"" + managed + "\" daemon", "start=", "auto"}));
    sim.StartService("ElvoDentalConnect");
    oldPid = sim.ServicePid("ElvoDentalConnect");
    ASSERT_GT(oldPid, 0);
  }

  std::optional<connector::Json> Update(const std::string& version, size_t nth = 1) {
    if (!connector::ScheduleSelfUpdate(cfg, staged, version, logger)) return std::nullopt;
    return sim.WaitForScript(nth);
  }

  testsupport::WinSim sim;
  testsupport::TempDir root;
  connector::Logger logger;
  AgentConfig cfg;
  std::string bin, managed, staged, backup, script, marker, failedRecord, attemptRecord;
  int oldPid = 0;
};

// A release that proves itself stays; its backup stays beside it until the next update, and the
// next update does not take the old proof for a new one.
TEST_F(ScheduledSwap, AProvenReleaseStaysAndTheNextUpdateNeedsAProofOfItsOwn) {
  Machine(program("current"), provingProgram("new"));
  auto result = Update("2026.12.16-120000");
  ASSERT_TRUE(result) << "the script did not finish";
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 0);

  EXPECT_EQ(*ReadFile(managed), provingProgram("new"));
  EXPECT_EQ(*ReadFile(backup), program("current"));
  EXPECT_TRUE(waitUntil([&] { return ReadFile(marker).value_or("") == "new\n"; }));
  EXPECT_FALSE(FileExists(staged)) << "a proven release no longer needs its staged copy";
  EXPECT_FALSE(FileExists(attemptRecord));
  EXPECT_FALSE(FileExists(failedRecord));
  EXPECT_FALSE(FileExists(script)) << "the script removes itself at its end";
  EXPECT_FALSE(ProcessAlive(oldPid));
  const int provenPid = sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(provenPid, 0);

  // The next release never writes the marker: the one left by the proven release must not count.
  ASSERT_TRUE(connector::WriteFile(staged, program("newer"), 0755));
  result = Update("2026.12.17-120000", 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("exitCode", -1), 2);
  EXPECT_EQ(*ReadFile(managed), provingProgram("new")) << "rolled back to the proven release";
  EXPECT_TRUE(waitUntil([&] { return FileExists(marker); })) << "written again by the restored release";
  EXPECT_FALSE(ProcessAlive(provenPid));
  EXPECT_GT(sim.ServicePid("ElvoDentalConnect"), 0);
}

// An install root only UTF-8 can spell: the script names its files through its own folder, and
// the swap goes through as anywhere else.
TEST_F(ScheduledSwap, AnInstallRootWithUmlautsIsSwappedAsAnyOther) {
  const std::string umlautRoot = root.path() + "/Zahn\xC3\xA4rzte M\xC3\xBCller/ElvoDental Connect";
  bin = umlautRoot + "/bin";
  ASSERT_TRUE(connector::MkdirAll(bin));
  managed = bin + "/elvoconnect.exe";
  staged = bin + "/elvoconnect-update.exe";
  backup = bin + "/elvoconnect-old.exe";
  script = bin + "/apply-update.cmd";
  marker = bin + "/update-ok";
  cfg.InstallRoot = umlautRoot;
  cfg.BinaryPath = managed;
  Machine(program("current"), provingProgram("new"));
  auto result = Update("2026.12.16-120000");
  ASSERT_TRUE(result) << "the script did not finish";
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 0);
  EXPECT_EQ(*ReadFile(managed), provingProgram("new"));
  EXPECT_EQ(*ReadFile(backup), program("current"));
  EXPECT_TRUE(waitUntil([&] { return ReadFile(marker).value_or("") == "new\n"; }));
  EXPECT_GT(sim.ServicePid("ElvoDentalConnect"), 0);
}

// cmd looks for a bare command name in the script's working folder (bin) first. Programs planted
// there under the names of the tools the script runs are never run: the script names every tool by
// its full path in the system folder. (winsim's cmd stops a script that would run a planted one, as
// Windows' would run it.)
TEST_F(ScheduledSwap, ToolsPlantedBesideTheScriptAreNeverRun) {
  Machine(program("current"), provingProgram("new"));
  for (const char* name : {"sc.exe", "sc", "ping.exe", "ping", "findstr.exe", "findstr", "sc.bat", "ping.cmd"}) {
    ASSERT_TRUE(connector::WriteFile(bin + "/" + name, "#!/bin/sh\necho planted > \"$0.ran\"\n", 0755));
  }
  auto result = Update("2026.12.16-120000");
  ASSERT_TRUE(result) << "the script did not finish";
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 0);
  EXPECT_EQ(*ReadFile(managed), provingProgram("new"));
  for (const auto& e : std::filesystem::directory_iterator(bin)) {
    EXPECT_FALSE(e.path().string().ends_with(".ran")) << e.path();
  }
}

// A new program that never proves itself, or one that does not even stay up: the previous
// executable goes back and runs, the staged release stays for another try, and the failure is
// recorded for the daemon that runs next.
void ExpectRolledBack(ScheduledSwap& t, const std::string& release) {
  t.Machine(program("current"), release);
  auto result = t.Update("2026.12.16-120000");
  ASSERT_TRUE(result) << "the script did not finish";
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 2);

  EXPECT_EQ(*ReadFile(t.managed), program("current"));
  EXPECT_EQ(*ReadFile(t.staged), release) << "kept for another try";
  EXPECT_EQ(TrimSpace(*ReadFile(t.failedRecord)), "health-check");
  EXPECT_NE(ReadFile(t.attemptRecord)->find("\"version\":\"2026.12.16-120000\""), std::string::npos);
  EXPECT_FALSE(FileExists(t.script));
  EXPECT_FALSE(ProcessAlive(t.oldPid));
  const int after = t.sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(after, 0) << "the previous program runs again";
  EXPECT_NE(after, t.oldPid);
}

TEST_F(ScheduledSwap, AReleaseThatNeverWritesItsMarkerIsRolledBack) { ExpectRolledBack(*this, program("new")); }
TEST_F(ScheduledSwap, AReleaseThatCrashesAtStartIsRolledBack) { ExpectRolledBack(*this, crashingProgram("new")); }

// STOPPED comes before the failed program's process has let go of its executable: the move back
// waits for the file instead of leaving the failed program in place to be started again.
TEST_F(ScheduledSwap, ARollbackWaitsForTheFailedProgramToReleaseItsFile) {
  Machine(program("current"), program("new"));
  std::jthread holder([this](std::stop_token stop) {
    // The new program runs: hold its file from now until the rollback has stopped it, and a
    // little beyond.
    int newPid = 0;
    if (!waitUntil([&] {
          newPid = sim.ServicePid("ElvoDentalConnect");
          return stop.stop_requested() || (newPid > 0 && newPid != oldPid);
        })) {
      return;
    }
    sim.LockFile(managed);
    waitUntil([&] { return stop.stop_requested() || !ProcessAlive(newPid); });
    std::this_thread::sleep_for(300ms);  // many of the script's pauses at this time scale
    sim.UnlockAll();
  });
  auto result = Update("2026.12.16-120000");
  holder.join();
  ASSERT_TRUE(result) << "the script did not finish";
  EXPECT_EQ(result->value("exitCode", -1), 2);
  EXPECT_EQ(*ReadFile(managed), program("current")) << "the previous program is back";
  const int after = sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(after, 0);
  EXPECT_NE(after, oldPid);
}

// sc stop only asks, and the service ends in its own time (here: when the test lets it go, as soon as
// it sees the stop under way); a start refused because it has not ended yet must not leave the new
// executable in place and nothing running.
TEST_F(ScheduledSwap, AServiceSlowToStopIsAwaitedBeforeTheSwap) {
  sim.HoldStop("ElvoDentalConnect");
  Machine(program("current"), provingProgram("new"));
  ASSERT_TRUE(connector::ScheduleSelfUpdate(cfg, staged, "2026.12.16-120000", logger));
  ASSERT_TRUE(waitUntil([&] { return sim.ServiceState("ElvoDentalConnect") == "STOP_PENDING"; }));
  EXPECT_TRUE(ProcessAlive(oldPid));
  sim.ReleaseStop("ElvoDentalConnect");
  auto result = sim.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 0);
  EXPECT_EQ(*ReadFile(managed), provingProgram("new"));
  EXPECT_TRUE(waitUntil([&] { return ReadFile(marker).value_or("") == "new\n"; }));
  EXPECT_FALSE(ProcessAlive(oldPid));
  EXPECT_GT(sim.ServicePid("ElvoDentalConnect"), 0);
}

// A stop slower than the script's bound on its wait (a daemon whose last watchdog pass restarts the
// tunnel client and repairs the EHR service takes a minute): the script goes ahead and swaps the
// files (Windows lets a running program's file be renamed), its start is refused while the old
// program still runs, and the service is started once it has stopped, instead of the good release
// being rolled back for never having run.
TEST_F(ScheduledSwap, AStopSlowerThanTheScriptsWaitStillEndsWithTheNewRelease) {
  sim.HoldStop("ElvoDentalConnect");
  Machine(program("current"), provingProgram("new"));
  ASSERT_TRUE(connector::ScheduleSelfUpdate(cfg, staged, "2026.12.16-120000", logger));
  ASSERT_TRUE(waitUntil([&] { return FileExists(backup) && ReadFile(managed).value_or("") == provingProgram("new"); }))
      << "the script's wait for the stop has its bound";
  EXPECT_TRUE(ProcessAlive(oldPid));
  sim.ReleaseStop("ElvoDentalConnect");
  auto result = sim.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 0);
  EXPECT_EQ(*ReadFile(managed), provingProgram("new"));
  EXPECT_TRUE(waitUntil([&] { return ReadFile(marker).value_or("") == "new\n"; }));
  EXPECT_FALSE(FileExists(failedRecord));
  EXPECT_FALSE(ProcessAlive(oldPid));
  EXPECT_GT(sim.ServicePid("ElvoDentalConnect"), 0);
}

// The staged file vanishing must not leave the office without its daemon: the executable that was
// already moved aside comes back and the service starts again.
TEST_F(ScheduledSwap, VanishedStagedFileRestoresTheBackupAndRestartsTheService) {
  Machine(program("current"), provingProgram("new"));
  ASSERT_TRUE(connector::ScheduleSelfUpdate(cfg, staged, "2026.12.16-120000", logger));
  ASSERT_TRUE(connector::RemoveFile(staged));
  auto result = sim.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 1);

  EXPECT_EQ(*ReadFile(managed), program("current"));
  EXPECT_FALSE(FileExists(backup));
  EXPECT_EQ(TrimSpace(*ReadFile(failedRecord)), "staged-missing");
  EXPECT_FALSE(FileExists(script));
  const int pid = sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(pid, 0) << "the service runs again";
  EXPECT_NE(pid, oldPid);
}

// A copy of the new release that can never succeed (endpoint security blocking the new file, a full
// disk): the swap gives up after its bound instead of looping with the service stopped and its
// executable moved aside, puts the old program back, starts it, and leaves the record the next
// daemon reports. The simulated interpreter refuses every copy from the staged file.
TEST_F(ScheduledSwap, ACopyThatAlwaysFailsPutsTheOldProgramBackAndIsReported) {
  Machine(program("current"), provingProgram("new"));
  sim.LockFile(staged);
  auto result = Update("2026.12.16-120000");
  ASSERT_TRUE(result) << "the script did not end";
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 3);
  EXPECT_EQ(*ReadFile(managed), program("current"));
  EXPECT_FALSE(FileExists(backup));
  EXPECT_EQ(TrimSpace(*ReadFile(failedRecord)), "swap-failed");
  EXPECT_FALSE(FileExists(script));
  const int pid = sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(pid, 0) << "the service runs again";
  EXPECT_NE(pid, oldPid);

  connector::DaemonState next;
  connector::ReportFailedUpdate(cfg, next, logger);
  const auto events = next.Snapshot(cfg).Events.value_or(std::vector<connector::RuntimeEvent>{});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "ERROR");
  EXPECT_EQ(events[0].Message, "update to 2026.12.16-120000 failed: the new program could not be put in place");
  EXPECT_TRUE(connector::UpdateHeldReason(cfg, "2026.12.16-120000", connector::Clock::now()).has_value())
      << "the failed release is held";
}

// A staged file that vanishes while the swap waits for a locked executable: nothing was moved, the
// executable stays, and the service starts again.
TEST_F(ScheduledSwap, StagedFileRemovedWhileTheExecutableIsLocked) {
  Machine(program("current"), provingProgram("new"));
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
// its management API to update; it downloads the offered release from the cloud, verifies it and
// schedules the swap.
class DaemonSelfUpdate : public ::testing::Test {
 protected:
  // The script's pauses are a quarter of their length here, so the proof waits about 15 s: time
  // for the new daemon to start even under a sanitizer.
  DaemonSelfUpdate() : sim(0.25) {}

  void SetUp() override {
    bin = root.path() + "/bin";
    managed = bin + "/elvoconnect.exe";
    ASSERT_TRUE(connector::MkdirAll(bin));
    std::filesystem::copy_file(ELVO_EXE, managed);
    ::chmod(managed.c_str(), 0755);
  }

  void TearDown() override {
    sim.StopAll();
    cloud.Stop();
  }

  // Offers `release` as the next version and starts the installed daemon as the service.
  void Install(const std::string& release) {
    devcloud::OfferedRelease offer;
    offer.Version = kOffered;
    offer.File = release;
    cloud.SetRelease(offer);
    ASSERT_TRUE(cloud.Start());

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
    oldPid = sim.ServicePid("ElvoDentalConnect");
    client = std::make_unique<httplib::Client>("127.0.0.1", cfg.ManagementPort);
    client->set_read_timeout(60, 0);
    ASSERT_TRUE(waitUntil([&] { return Healthy(); })) << sim.ServiceLog("ElvoDentalConnect");
  }

  bool Healthy() {
    auto res = client->Get("/mgmt/health", auth());
    return res && res->status == 200;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

  // Asks for the update and waits for the script's end.
  std::optional<connector::Json> RemoteUpdate() {
    auto res = client->Post("/mgmt/update", auth(), "", "application/json");
    EXPECT_TRUE(res);
    if (!res) return std::nullopt;
    EXPECT_EQ(res->status, 202) << res->body;
    EXPECT_EQ(res->body, R"({"ok":true,"status":"scheduled"})");
    return sim.WaitForScript(1, 120s);
  }

  static constexpr const char* kOffered = "2026.12.16-120000";
  const std::string token = "mgmt-token-update-e2e";
  testsupport::WinSim sim;
  testsupport::TempDir root;
  devcloud::Server cloud;
  AgentConfig cfg;
  std::string bin, managed;
  int oldPid = 0;
  std::unique_ptr<httplib::Client> client;
};

// A release that starts and serves replaces the running daemon and answers in its place.
TEST_F(DaemonSelfUpdate, RemoteUpdateReplacesTheRunningDaemon) {
  // The release is the program itself with an extra trailing byte, so that the swap shows.
  const std::string release = root.path() + "/release.exe";
  std::filesystem::copy_file(ELVO_EXE, release);
  std::ofstream(release, std::ios::app | std::ios::binary) << '\n';
  Install(release);

  auto result = RemoteUpdate();
  ASSERT_TRUE(result) << "the swap script did not finish";
  EXPECT_EQ(result->value("exitCode", -1), 0) << result->dump();
  EXPECT_EQ(*ReadFile(managed), *ReadFile(release));
  EXPECT_TRUE(FileExists(bin + "/elvoconnect-old.exe"));
  EXPECT_FALSE(FileExists(bin + "/elvoconnect-update.exe"));
  EXPECT_FALSE(FileExists(bin + "/apply-update.cmd"));
  EXPECT_TRUE(FileExists(bin + "/update-ok")) << "written by the new daemon";
  EXPECT_FALSE(ProcessAlive(oldPid));
  const int newPid = sim.ServicePid("ElvoDentalConnect");
  EXPECT_GT(newPid, 0);
  EXPECT_NE(newPid, oldPid);
  EXPECT_TRUE(waitUntil([&] { return Healthy(); })) << "the new daemon answers";

  const auto starts = sim.Invocations("cmd.exe");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/C", "start", "", "/B", bin + "/apply-update.cmd"}));
  EXPECT_EQ(starts[0].cwd, bin);
  const std::string log = *ReadFile(root.path() + "/logs/elvoconnect-daemon.log");
  EXPECT_NE(log.find("update scheduled from dev to 2026.12.16-120000"), std::string::npos);
  EXPECT_EQ(log.find("failed its health check"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

// A release that never serves is rolled back: the previous daemon answers again and tells the
// cloud, through its status, which update failed.
TEST_F(DaemonSelfUpdate, AReleaseThatNeverServesIsRolledBackAndReported) {
  const std::string release = root.path() + "/release.exe";
  ASSERT_TRUE(connector::WriteFile(release, "#!/bin/sh\nexec sleep 600\n", 0755));
  Install(release);
  const std::string original = *ReadFile(managed);

  auto result = RemoteUpdate();
  ASSERT_TRUE(result) << "the swap script did not finish";
  EXPECT_EQ(result->value("exitCode", -1), 2) << result->dump();
  EXPECT_EQ(*ReadFile(managed), original);
  EXPECT_TRUE(FileExists(bin + "/elvoconnect-update.exe")) << "kept for another try";
  ASSERT_TRUE(waitUntil([&] { return Healthy(); })) << "the previous daemon answers again";
  EXPECT_NE(sim.ServicePid("ElvoDentalConnect"), oldPid);

  const std::string failure = "update to 2026.12.16-120000 failed its health check; rolled back to dev";
  auto status = client->Get("/mgmt/status", auth());
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200);
  auto doc = connector::ParseJSON(status->body);
  ASSERT_TRUE(doc);
  bool reported = false;
  for (const auto& e : (*doc)["events"]) {
    if (e.value("level", "") == "ERROR" && e.value("message", "") == failure) reported = true;
  }
  EXPECT_TRUE(reported) << status->body;
  const std::string log = *ReadFile(root.path() + "/logs/elvoconnect-daemon.log");
  EXPECT_NE(log.find(failure), std::string::npos);
  // Reported once: the records are gone.
  EXPECT_FALSE(FileExists(bin + "/update-failed"));
  EXPECT_FALSE(FileExists(bin + "/update-attempt"));
}

}  // namespace
