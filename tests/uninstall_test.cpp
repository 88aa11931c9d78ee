// Uninstall: services, files, what stays, and its progress events.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/connector/cloudflared.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/sha256.h"
#include "internal/connector/timing.h"
#include "internal/connector/uninstall.h"
#include "tests/support/eventually.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace fs = std::filesystem;
using namespace connector;
using testsupport::Ev;

namespace {

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<ProgressEvent> kCompleted = {
    Ev("stop_daemon", "running", "Stopping background service\u2026", 10),
    Ev("stop_daemon", "done", "Stopped background service", 25),
    Ev("stop_service", "running", "Stopping secure connection\u2026", 35),
    Ev("stop_service", "done", "Stopped secure connection", 60),
    Ev("remove_files", "running", "Removing files\u2026", 70),
    Ev("remove_files", "done", "Files removed", 90),
    Ev("complete", "done", "Uninstalled", 100),
};

// A file that not even root may remove, for as long as the object lives: the immutable
// attribute as root, a read-only folder otherwise.
class UndeletableFile {
 public:
  explicit UndeletableFile(const std::string& path) : path_(path) {
    writeFile(path, "in use");
    if (::geteuid() != 0) {
      fs::permissions(fs::path(path).parent_path(), fs::perms::owner_write, fs::perm_options::remove);
      readOnlyDir_ = true;
      ok_ = true;
      return;
    }
    ok_ = setImmutable(true);
  }
  ~UndeletableFile() {
    if (readOnlyDir_) fs::permissions(fs::path(path_).parent_path(), fs::perms::owner_write, fs::perm_options::add);
    if (ok_ && !readOnlyDir_) setImmutable(false);
  }
  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
  bool readOnlyDir_ = false;
};

class Uninstall : public ::testing::Test {
 protected:
  Uninstall() {
    Timing t = timing();
    t.servicePause = std::chrono::milliseconds(10);
    t.servicePollInterval = std::chrono::milliseconds(20);
    t.renameRetryUnit = std::chrono::milliseconds(10);
    scoped.emplace(t);
  }
  // The daemon as the service manager runs it: the managed copy (a real program here) started as
  // ElvoDentalConnect, its file in use while it runs.
  int runDaemon() {
    fs::create_directories(root() + "/bin");
    fs::copy_file("/bin/sleep", root() + "/bin/elvoconnect.exe", fs::copy_options::overwrite_existing);
    sim.RegisterService("ElvoDentalConnect", "\"" + root() + "/bin/elvoconnect.exe\" 600");
    sim.StartService("ElvoDentalConnect");
    return sim.ServicePid("ElvoDentalConnect");
  }
  std::string root() const { return dir.Join("ElvoDental Connect"); }
  std::string runLog() const {
    std::string text;
    for (const auto& name : entries(root() + "/logs")) {
      auto content = ReadFile(root() + "/logs/" + name);
      if (content) text += *content;
    }
    return text;
  }

  std::optional<ScopedTiming> scoped;
  testsupport::WinSim sim;
  testsupport::TempDir dir;
  testsupport::ProgressRecorder progress;
};

TEST_F(Uninstall, RemovesServicesAndFilesAndKeepsTheLogs) {
  const std::string cloudflared = root() + "/bin/cloudflared.exe";
  testsupport::WinSim::InstallToolCopy(cloudflared);
  ASSERT_TRUE(sim.Run(cloudflared, {"service", "install", "tunnel-token-0123456789"}));
  sim.RegisterService("ElvoDentalConnect", "\"" + root() + "/bin/elvoconnect.exe\" daemon");
  sim.RegisterService("OpenDentalAPIService", "\"C:\\OD\\OpenDentalAPIService.exe\"");
  writeFile(root() + "/bin/elvoconnect.exe", "program");
  writeFile(root() + "/bin/update/staged.exe", "staged");
  writeFile(root() + "/config/agent.json", "{}\n");
  writeFile(root() + "/logs/elvoconnect-daemon.log", "daemon lines\n");
  writeFile(root() + "/notes.txt", "the administrator's own file");

  // The file is the pinned release here: it removes its own service.
  const CloudflaredRelease pinned{"https://example.test/cloudflared.exe", FileSha256Hex(cloudflared).value()};
  ASSERT_TRUE(UninstallConnector(root(), progress.Func(), pinned));
  EXPECT_EQ(progress.events, kCompleted);
  EXPECT_EQ(entries(root()), (std::vector<std::string>{"logs", "notes.txt"}));
  EXPECT_EQ(entries(root() + "/logs").size(), 2u) << "the daemon log and the log of this run";
  EXPECT_FALSE(sim.Service("ElvoDentalConnect"));
  EXPECT_FALSE(sim.Service("cloudflared"));
  EXPECT_TRUE(sim.Service("OpenDentalAPIService")) << "the EHR is left alone";

  const std::string text = runLog();
  for (const char* line : {"[INFO] starting ElvoDental Connect uninstall\n",
                           "[INFO] running command: sc.exe stop ElvoDentalConnect\n",
                           "[INFO] running command: sc.exe delete ElvoDentalConnect\n",
                           "[INFO] running command: sc.exe stop cloudflared\n",
                           "service uninstall\n", "[INFO] ElvoDental Connect uninstall completed\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("tunnel-token-0123456789"), std::string::npos);
}

// The daemon takes its time to stop (its workers finish what they do): its files are removed only
// once it has stopped and its registration is gone, and the uninstall completes.
TEST_F(Uninstall, WaitsForASlowDaemonBeforeRemovingItsFiles) {
  const int daemon = runDaemon();
  ASSERT_GT(daemon, 0);
  writeFile(root() + "/config/agent.json", "{}\n");
  sim.HoldStop("ElvoDentalConnect");

  std::atomic<bool> done{false};
  Status result;
  std::thread uninstalling([&] {
    result = UninstallConnector(root(), progress.Func());
    done = true;
  });
  const bool waiting = testsupport::Eventually(
      [&] { return runLog().find("[INFO] waiting for ElvoDentalConnect service to stop") != std::string::npos; });
  EXPECT_TRUE(waiting) << runLog();
  EXPECT_FALSE(done) << "finished while the daemon was still stopping";
  EXPECT_TRUE(fs::exists(root() + "/bin/elvoconnect.exe"));
  sim.ReleaseStop("ElvoDentalConnect");
  uninstalling.join();
  ASSERT_TRUE(result) << result.error().message() << "\n" << runLog();
  EXPECT_EQ(progress.events, kCompleted);
  EXPECT_EQ(entries(root()), std::vector<std::string>{"logs"});
  EXPECT_FALSE(testsupport::ProcessAlive(daemon));
  EXPECT_EQ(sim.ServiceState("ElvoDentalConnect"), "") << "its registration is gone";
  EXPECT_EQ(runLog().find("[WARN]"), std::string::npos) << runLog();
}

// A daemon that does not stop in time (nor, therefore, go): both waits end with a warning, the
// program file still in use cannot be removed, and the config stays with the files left behind.
TEST_F(Uninstall, DaemonThatDoesNotStopLeavesItsFilesAndTheConfig) {
  Timing t = timing();
  t.serviceStopWait = std::chrono::milliseconds(200);
  t.serviceDeleteWait = std::chrono::milliseconds(200);
  ScopedTiming shortWaits(t);
  ASSERT_GT(runDaemon(), 0);
  writeFile(root() + "/config/agent.json", "{}\n");
  sim.HoldStop("ElvoDentalConnect");

  auto st = UninstallConnector(root(), progress.Func());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + root() + "/bin: text file busy");
  auto want = std::vector<ProgressEvent>(kCompleted.begin(), kCompleted.begin() + 5);
  want.push_back(Ev("remove_files", "error", st.error().message(), 70));
  EXPECT_EQ(progress.events, want);
  EXPECT_TRUE(fs::exists(root() + "/config/agent.json"));
  const std::string text = runLog();
  for (const char* line :
       {"[WARN] ElvoDentalConnect service did not stop within 0.2 seconds (state STOP_PENDING)\n",
        "[WARN] ElvoDentalConnect service is marked for deletion but still registered: close the Services window"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(Uninstall, NothingInstalledStillCompletes) {
  ASSERT_TRUE(UninstallConnector(root(), progress.Func()));
  EXPECT_EQ(progress.events, kCompleted);
  EXPECT_EQ(entries(root()), std::vector<std::string>{"logs"});
  const std::string text = runLog();
  // Both service commands failed and were only logged; the tunnel client was never addressed.
  EXPECT_NE(text.find("[INFO] running command: sc.exe stop ElvoDentalConnect\n"), std::string::npos) << text;
  EXPECT_NE(text.find("FAILED 1060"), std::string::npos) << text;
  EXPECT_EQ(text.find("cloudflared"), std::string::npos) << text;
  EXPECT_EQ(text.find("[WARN]"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] ElvoDental Connect uninstall completed\n"), std::string::npos) << text;
}

TEST_F(Uninstall, WithoutTheTunnelClientExecutableItsServiceIsNotTouched) {
  sim.RegisterService("cloudflared", "\"C:\\somewhere\\cloudflared.exe\" tunnel run");
  writeFile(root() + "/bin/elvoconnect.exe", "program");
  ASSERT_TRUE(UninstallConnector(root(), progress.Func()));
  EXPECT_EQ(progress.events, kCompleted);
  EXPECT_TRUE(sim.Service("cloudflared")) << "no command addressed the tunnel client";
  EXPECT_EQ(runLog().find("cloudflared"), std::string::npos);
}

TEST_F(Uninstall, BinThatCannotBeRemovedKeepsTheConfig) {
  writeFile(root() + "/config/agent.json", "{\"code\": \"x\"}\n");
  UndeletableFile locked(root() + "/bin/elvoconnect.exe");
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a file undeletable for root";

  auto st = UninstallConnector(root(), progress.Func());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(root() + "/bin"), std::string::npos) << st.error().message();
  auto want = std::vector<ProgressEvent>(kCompleted.begin(), kCompleted.begin() + 5);
  want.push_back(Ev("remove_files", "error", st.error().message(), 70));
  EXPECT_EQ(progress.events, want);
  EXPECT_TRUE(fs::exists(root() + "/config/agent.json"));
  EXPECT_EQ(runLog().find("uninstall completed"), std::string::npos);
}

TEST_F(Uninstall, ConfigThatCannotBeRemovedOnlyWarns) {
  UndeletableFile locked(root() + "/config/agent.json");
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a file undeletable for root";
  writeFile(root() + "/bin/elvoconnect.exe", "program");
  ASSERT_TRUE(UninstallConnector(root(), progress.Func()));
  EXPECT_EQ(progress.events, kCompleted);
  EXPECT_FALSE(fs::exists(root() + "/bin"));
  const std::string text = runLog();
  EXPECT_NE(text.find("[WARN] could not remove config directory: remove " + root() + "/config: "), std::string::npos)
      << text;
}

TEST_F(Uninstall, LogThatCannotBeOpenedChangesNothing) {
  // The folder the install root should be in is a file: neither the tree nor its log can be made.
  const std::string blocked = dir.Join("not-a-folder");
  writeFile(blocked, "a file where a folder belongs");
  sim.RegisterService("ElvoDentalConnect", "\"x\" daemon");
  auto st = UninstallConnector(blocked + "/ElvoDental Connect", progress.Func());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + blocked + ": not a directory");
  EXPECT_TRUE(progress.events.empty());
  EXPECT_TRUE(sim.Service("ElvoDentalConnect"));
}

// A tree an unelevated user prepared before the office chose Uninstall (any user may create the
// folder in ProgramData): a program of theirs where the tunnel client belongs, and a link in place
// of the logs folder. Their program is never run; the tunnel client's service goes through the
// service manager; the log is written in a folder of our own, not where the link leads.
TEST_F(Uninstall, APlantedTreeIsMadeSafeBeforeAnythingRunsOrOpens) {
  constexpr uid_t kStranger = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  const std::string ran = dir.Join("planted-program-ran");
  const std::string elsewhere = dir.Join("elsewhere");
  fs::create_directories(elsewhere);
  const std::string planted = "#!/bin/sh\necho \"$@\" >> '" + ran + "'\n";
  const CloudflaredRelease pinnedToThePlant{"https://example.test/cloudflared.exe", Sha256Hex(planted).value()};
  const CloudflaredRelease pinnedElsewhere{"https://example.test/cloudflared.exe", std::string(64, 'a')};

  const struct {
    const char* name;
    bool foreign;  // the program belongs to another user
    const CloudflaredRelease* release;
  } cases[] = {
      // Even a file with the pinned digest is not run while someone else owns it: they could
      // still change it.
      {"another user's program", true, &pinnedToThePlant},
      {"our own file that is not the pinned release", false, &pinnedElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove(ran);
    const std::string exe = root() + "/bin/cloudflared.exe";
    writeFile(exe, planted);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    if (c.foreign) {
      ASSERT_EQ(::chown(exe.c_str(), kStranger, kStranger), 0);
    }
    fs::create_directory_symlink(elsewhere, root() + "/logs");
    sim.RegisterService("cloudflared", "\"" + exe + "\" tunnel run");

    ASSERT_TRUE(UninstallConnector(root(), progress.Func(), *c.release));
    EXPECT_FALSE(fs::exists(ran)) << "the planted program ran";
    EXPECT_FALSE(sim.Service("cloudflared")) << "its service was not removed";
    EXPECT_TRUE(entries(elsewhere).empty()) << "something was written where the link led";
    EXPECT_FALSE(fs::is_symlink(root() + "/logs"));
    const std::string text = runLog();
    EXPECT_NE(text.find("[INFO] running command: sc.exe delete cloudflared\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("service uninstall"), std::string::npos) << text;
    EXPECT_NE(text.find("was not safe to use (it is a link or junction)"), std::string::npos) << text;
    if (c.foreign) {
      EXPECT_NE(text.find(exe + " in the install folder was not safe to keep (it is owned by uid 65534)"),
                std::string::npos)
          << text;
    }
  }
}

// Links inside bin and config are removed as themselves: what they lead to stays, at any depth.
TEST_F(Uninstall, LinksInTheTreeAreRemovedNotFollowed) {
  const std::string outside = dir.Join("outside");
  writeFile(outside + "/keep.txt", "not ours");
  writeFile(root() + "/bin/elvoconnect.exe", "program");
  fs::create_directories(root() + "/bin/deep/er");
  fs::create_directory_symlink(outside, root() + "/bin/deep/er/folder-link");
  fs::create_directories(root() + "/config");
  fs::create_symlink(outside + "/keep.txt", root() + "/config/file-link");
  ASSERT_TRUE(UninstallConnector(root(), progress.Func())) << runLog();
  EXPECT_EQ(progress.events, kCompleted);
  EXPECT_EQ(entries(root()), std::vector<std::string>{"logs"});
  EXPECT_EQ(entries(outside), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadFile(outside + "/keep.txt").value_or(""), "not ours");
}

TEST_F(Uninstall, ExceptionFromTheCallbackEndsTheStepUnderWay) {
  writeFile(root() + "/bin/elvoconnect.exe", "program");
  auto throwing = [this](const ProgressEvent& e) {
    progress.events.push_back(e);
    if (e.Step == "stop_service" && e.Status == "running") throw std::runtime_error("window went away");
  };
  auto got = UninstallConnector(root(), throwing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "uninstall failed unexpectedly: window went away");
  EXPECT_EQ(progress.events.back(),
            (ProgressEvent{"stop_service", "error", "uninstall failed unexpectedly: window went away", 35}));
  EXPECT_TRUE(FileExists(root() + "/bin/elvoconnect.exe")) << "nothing after the step under way ran";
  EXPECT_NE(runLog().find("[ERROR] uninstall failed unexpectedly: window went away\n"), std::string::npos);
}

// An empty or relative root would have the uninstall remove bin and config wherever the process
// runs.
TEST_F(Uninstall, EmptyOrRelativeRootChangesNothing) {
  sim.RegisterService("ElvoDentalConnect", "\"x\" daemon");
  writeFile(root() + "/bin/elvoconnect.exe", "program");
  writeFile(root() + "/config/agent.json", "{}");
  const fs::path cwd = fs::current_path();
  fs::current_path(root());
  for (const auto& [rootText, want] : {std::pair<std::string, std::string>{"", "install root is required"},
                                       {".", "install root must be an absolute path"},
                                       {"sub/dir", "install root must be an absolute path"}}) {
    SCOPED_TRACE(rootText);
    auto st = UninstallConnector(rootText, progress.Func());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
  }
  fs::current_path(cwd);
  EXPECT_TRUE(progress.events.empty());
  EXPECT_TRUE(sim.Service("ElvoDentalConnect"));
  EXPECT_TRUE(fs::exists(root() + "/bin/elvoconnect.exe"));
  EXPECT_TRUE(fs::exists(root() + "/config/agent.json"));
  EXPECT_FALSE(fs::exists(root() + "/logs"));
}

TEST_F(Uninstall, NoCallbackIsFine) { ASSERT_TRUE(UninstallConnector(root())); }

}  // namespace
