// The managed copy of the program and the registration of the background service.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/connector/command.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/timing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace fs = std::filesystem;
using namespace connector;

namespace {

std::string readFile(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// ---- the service's command line ------------------------------------------------------------------

TEST(DaemonServiceCommandLine, DefaultInstallRootReadsAsThreeQuotedValues) {
  const std::string root = "C:\\ProgramData\\ElvoDental Connect";
  const std::string binary = root + "\\bin\\elvoconnect.exe";
  auto line = DaemonServiceCommandLine(binary, root, "https://api.elvodental.com");
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line,
            "\"C:\\ProgramData\\ElvoDental Connect\\bin\\elvoconnect.exe\" daemon --install-root "
            "\"C:\\ProgramData\\ElvoDental Connect\" --api-base \"https://api.elvodental.com\"");
  // What the daemon gets: the paths with spaces stay one argument each.
  EXPECT_EQ(ParseWindowsCommandLine(*line),
            (std::vector<std::string>{binary, "daemon", "--install-root", root, "--api-base",
                                      "https://api.elvodental.com"}));
  // Handed to sc.exe as one argument, it comes through the runner's quoting unchanged.
  const std::string scLine =
      BuildWindowsCommandLine("sc.exe", {"create", "ElvoDentalConnect", "binPath=", *line, "start=", "auto"});
  EXPECT_EQ(ParseWindowsCommandLine(scLine),
            (std::vector<std::string>{"sc.exe", "create", "ElvoDentalConnect", "binPath=", *line, "start=", "auto"}));
}

TEST(DaemonServiceCommandLine, EachValueReachesTheDaemonWhole) {
  const struct {
    const char* name;
    std::string binary, root, base;
  } cases[] = {
      {"plain POSIX paths", "/srv/elvo/bin/elvoconnect.exe", "/srv/elvo", "http://127.0.0.1:8080"},
      {"spaces, tabs and non-ASCII", "C:\\Program Data\\Zahnarzt M\xC3\xBCller\\bin\\elvoconnect.exe",
       "C:\\Program Data\\Zahnarzt M\xC3\xBCller\tx", "https://api.example"},
      // A backslash right before the closing quote would otherwise escape it.
      {"install root ending in a backslash", "D:\\bin\\elvoconnect.exe", "D:\\", "https://api.example"},
      {"two backslashes at the end", "D:\\x\\bin\\elvoconnect.exe", "D:\\x\\\\", "https://api.example\\"},
      {"backslashes inside stay single", "C:\\a\\\\b\\bin\\elvoconnect.exe", "C:\\a\\\\b", "https://h/p\\q"},
      {"empty values", "C:\\bin\\elvoconnect.exe", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = DaemonServiceCommandLine(c.binary, c.root, c.base);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(ParseWindowsCommandLine(*line),
              (std::vector<std::string>{c.binary, "daemon", "--install-root", c.root, "--api-base", c.base}));
  }
}

TEST(DaemonServiceCommandLine, DoubleQuotesAreRefused) {
  const struct {
    std::string binary, root, base, want;
  } cases[] = {
      {"C:\\a\"b\\elvoconnect.exe", "C:\\r", "https://x",
       "program path C:\\a\"b\\elvoconnect.exe contains a double quote, which the service command line cannot hold"},
      {"C:\\r\\bin\\elvoconnect.exe", "C:\\r\" --api-base \"https://evil", "https://x",
       "install root C:\\r\" --api-base \"https://evil contains a double quote, which the service command line "
       "cannot hold"},
      {"C:\\r\\bin\\elvoconnect.exe", "C:\\r", "https://x\"",
       "API base https://x\" contains a double quote, which the service command line cannot hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto line = DaemonServiceCommandLine(c.binary, c.root, c.base);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), c.want);
  }
}

// ---- the managed copy --------------------------------------------------------------------------

class ManagedBinary : public ::testing::Test {
 protected:
  ManagedBinary() {
    Timing t = timing();
    t.renameRetryUnit = std::chrono::milliseconds(20);
    scoped.emplace(t);
  }
  std::string root() const { return dir.Join("ElvoDental Connect"); }
  std::string target() const { return root() + "/bin/elvoconnect.exe"; }
  std::optional<ScopedTiming> scoped;
  testsupport::TempDir dir;
};

TEST_F(ManagedBinary, CopiesIntoBinThroughATemporaryFile) {
  const std::string source = dir.Join("Downloads/elvoconnect.exe");
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 31);  // several read chunks
  writeFile(source, content);

  auto got = installManagedBinaryFrom(source, root());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, target());
  EXPECT_EQ(readFile(target()), content);
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // The copy is run by the service manager: it must be executable for its owner here.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  ASSERT_EQ(::stat((root() + "/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(readFile(source), content) << "the source stays";
}

TEST_F(ManagedBinary, AlreadyRunningFromTheManagedLocation) {
  writeFile(target(), "the running copy");
  // Other letter case, doubled separators and dot segments all name the managed location; none of
  // these spellings exists as a file, so any attempt to copy would fail.
  const std::string spellings[] = {
      target(),
      root() + "/BIN/ElvoConnect.EXE",
      root() + "//bin/./elvoconnect.exe",
      root() + "/bin/../bin/ELVOCONNECT.exe",
      dir.Join("ELVODENTAL CONNECT/bin/elvoconnect.exe"),
  };
  for (const auto& source : spellings) {
    SCOPED_TRACE(source);
    auto got = installManagedBinaryFrom(source, root());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, target());
    EXPECT_EQ(readFile(target()), "the running copy");
    EXPECT_FALSE(fs::exists(target() + ".tmp"));
  }
}

TEST_F(ManagedBinary, ReplacesAnEarlierCopy) {
  writeFile(target(), "old release, longer than the new one");
  writeFile(target() + ".tmp", "left over from a failed copy");
  const std::string source = dir.Join("new/elvoconnect.exe");
  writeFile(source, "new release");
  auto got = installManagedBinaryFrom(source, root());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readFile(target()), "new release");
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
}

// A virus scanner holds the freshly written copy for a moment; the rename is tried again.
TEST_F(ManagedBinary, FreshCopyHeldByAScannerIsPlacedOnTheNextTry) {
  testsupport::WinSim sim;
  writeFile(target(), "old release");
  ASSERT_TRUE(MkdirAll(root() + "/bin"));
  sim.ScanHold(target() + ".tmp");
  const std::string source = dir.Join("new/elvoconnect.exe");
  writeFile(source, "new release");
  auto got = installManagedBinaryFrom(source, root());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readFile(target()), "new release");
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
}

// A copy that still runs (a daemon not yet ended) cannot be removed or replaced, but it may be
// renamed: it moves aside, and a later install removes it once it no longer runs.
TEST_F(ManagedBinary, RunningCopyMovesAside) {
  testsupport::WinSim sim;
  ASSERT_TRUE(MkdirAll(root() + "/bin"));
  fs::copy_file("/bin/sleep", target());
  sim.RegisterService("Old", "\"" + target() + "\" 600");
  sim.StartService("Old");
  ASSERT_GT(sim.ServicePid("Old"), 0);
  const std::string source = dir.Join("new/elvoconnect.exe");
  writeFile(source, "new release");

  auto got = installManagedBinaryFrom(source, root());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readFile(target()), "new release");
  EXPECT_EQ(readFile(target() + ".old"), readFile("/bin/sleep"));
  ASSERT_EQ(sim.Sc({"stop", "Old"})->exitCode, 0);
  ASSERT_TRUE(installManagedBinaryFrom(source, root()));
  EXPECT_FALSE(fs::exists(target() + ".old")) << "removed once it no longer runs";
}

TEST_F(ManagedBinary, FailedRenameIsReturnedAfterItsRetries) {
  // A target that cannot be removed or replaced: a folder with something in it.
  writeFile(target() + "/in-use", "x");
  const std::string source = dir.Join("new/elvoconnect.exe");
  writeFile(source, "new release");
  const auto started = std::chrono::steady_clock::now();
  auto got = installManagedBinaryFrom(source, root());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15 * timing().renameRetryUnit) << "five tries, 1+2+3+4+5 waits";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rename " + target() + ".tmp " + target() + ": is a directory");
  EXPECT_EQ(readFile(target() + ".tmp"), "new release") << "the temporary file stays behind";
  EXPECT_TRUE(fs::exists(target() + "/in-use"));
}

TEST_F(ManagedBinary, SourceAndFolderFailures) {
  {
    SCOPED_TRACE("missing source");
    const std::string source = dir.Join("nowhere/elvoconnect.exe");
    auto got = installManagedBinaryFrom(source, root());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "open " + source + ": no such file or directory");
    EXPECT_FALSE(fs::exists(target() + ".tmp")) << "nothing is created before the source is open";
    EXPECT_TRUE(fs::is_directory(root() + "/bin"));
  }
  {
    SCOPED_TRACE("bin is a file");
    const std::string otherRoot = dir.Join("other");
    writeFile(otherRoot + "/bin", "not a folder");
    auto got = installManagedBinaryFrom(dir.Join("x"), otherRoot);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "mkdir " + otherRoot + "/bin: not a directory");
  }
}

TEST_F(ManagedBinary, TheProgramCopiesItself) {
  auto self = OwnExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe").string());
  auto got = installManagedBinary(root());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, target());
  EXPECT_EQ(readFile(target()), readFile(*self));
}

// ---- registration with the service manager -------------------------------------------------------

class DaemonService : public ::testing::Test {
 protected:
  DaemonService() {
    Timing t = timing();
    t.servicePause = std::chrono::milliseconds(10);
    t.servicePollInterval = std::chrono::milliseconds(20);
    scoped.emplace(t);
    cfg.InstallRoot = "C:\\ProgramData\\ElvoDental Connect";
    cfg.APIBase = "https://api.elvodental.com";
  }

  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& line : log.Messages("INFO")) {
      if (line.starts_with("running command: ")) out.push_back(line.substr(17));
    }
    return out;
  }
  std::string binPath() const {
    return "\"" + binary + "\" daemon --install-root \"" + cfg.InstallRoot + "\" --api-base \"" + cfg.APIBase + "\"";
  }
  std::vector<std::string> registration() const {
    return {"sc.exe stop ElvoDentalConnect",
            "sc.exe delete ElvoDentalConnect",
            "sc.exe create ElvoDentalConnect binPath= " + binPath() + " start= delayed-auto DisplayName= ElvoDental Connect",
            "sc.exe description ElvoDentalConnect ElvoDental Connect management daemon",
            "sc.exe failure ElvoDentalConnect reset= 3600 actions= restart/5000/restart/30000/restart/60000",
            "sc.exe failureflag ElvoDentalConnect 1"};
  }

  std::optional<ScopedTiming> scoped;
  testsupport::WinSim sim;
  testsupport::LogCapture log;
  AgentConfig cfg;
  std::string binary = "C:\\ProgramData\\ElvoDental Connect\\bin\\elvoconnect.exe";
};

TEST_F(DaemonService, RegistersWithEverySetting) {
  ASSERT_TRUE(InstallDaemonService(log.logger(), binary, cfg));
  EXPECT_EQ(commands(), registration());
  // No earlier service: the stop and the delete fail, and that is only logged.
  EXPECT_TRUE(log.Messages("WARN").empty());
  auto row = sim.Service("ElvoDentalConnect");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["binPath"], binPath());
  EXPECT_EQ((*row)["startType"], "delayed-auto");
  EXPECT_EQ((*row)["displayName"], "ElvoDental Connect");
  EXPECT_EQ((*row)["description"], "ElvoDental Connect management daemon");
  EXPECT_EQ((*row)["failureReset"], "3600");
  EXPECT_EQ((*row)["failureActions"], "restart/5000/restart/30000/restart/60000");
  EXPECT_EQ((*row)["failureFlag"], "1");
  EXPECT_EQ(sim.ServicePid("ElvoDentalConnect"), 0) << "registering does not start it";

  // Registering again replaces the registration.
  cfg.APIBase = "https://other.example";
  ASSERT_TRUE(InstallDaemonService(log.logger(), binary, cfg));
  EXPECT_EQ((*sim.Service("ElvoDentalConnect"))["binPath"], binPath());
}

TEST_F(DaemonService, OptionalSettingsOnlyWarn) {
  const struct {
    const char* verb;
    std::string warn;
  } cases[] = {
      {"description", "unable to set daemon service description: sc.exe failed: exit status 5"},
      {"failure", "unable to set daemon service recovery actions: sc.exe failed: exit status 5"},
      {"failureflag", "unable to set daemon service failure flag: sc.exe failed: exit status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    testsupport::WinSim caseSim;
    testsupport::LogCapture caseLog;
    caseSim.InjectFailure("sc.exe", c.verb, "ElvoDentalConnect", 5);
    ASSERT_TRUE(InstallDaemonService(caseLog.logger(), binary, cfg));
    EXPECT_EQ(caseLog.Messages("WARN"), std::vector<std::string>{c.warn});
    EXPECT_TRUE(caseSim.Service("ElvoDentalConnect")) << "the service stays registered";
  }
}

TEST_F(DaemonService, FailedCreateEndsTheRegistration) {
  sim.InjectFailure("sc.exe", "create", "ElvoDentalConnect", 5);
  auto st = InstallDaemonService(log.logger(), binary, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sc.exe failed: exit status 5");
  auto want = registration();
  want.resize(3);
  EXPECT_EQ(commands(), want) << "nothing runs after the failed create";
}

TEST_F(DaemonService, UnsafeValuesRunNothing) {
  cfg.InstallRoot = "C:\\x\" --api-base \"https://evil.example";
  auto st = InstallDaemonService(log.logger(), binary, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("install root "), 0u) << st.error().message();
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(sim.Services().empty());
}

TEST_F(DaemonService, StartAndRemove) {
  // A real program behind the registration, so that the start has something to run.
  const std::string exe = sim.StateDir() + "/svc/OpenDentalAPIService.exe";
  testsupport::WinSim::InstallToolCopy(exe);
  // It listens while it runs; keep it off the EHR's own port.
  testsupport::ScopedEnv port("WINSIM_EHR_API_PORT", std::to_string(testsupport::FreeLoopbackPort()));
  cfg.InstallRoot = sim.StateDir();
  ASSERT_TRUE(InstallDaemonService(log.logger(), exe, cfg));
  ASSERT_TRUE(StartDaemonService(log.logger()));
  EXPECT_GT(sim.ServicePid("ElvoDentalConnect"), 0);
  // A second start finds it running, which counts as started.
  ASSERT_TRUE(StartDaemonService(log.logger()));
  EXPECT_EQ(log.Messages("INFO").back(), "ElvoDentalConnect service is already running");

  UninstallDaemonService(log.logger());
  EXPECT_FALSE(sim.Service("ElvoDentalConnect"));
  const auto cmds = commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[cmds.size() - 2], "sc.exe stop ElvoDentalConnect");
  EXPECT_EQ(cmds.back(), "sc.exe delete ElvoDentalConnect");

  // Removing what is not there only logs the two failures.
  testsupport::LogCapture again;
  UninstallDaemonService(again.logger());
  EXPECT_TRUE(again.Messages("WARN").empty());
  EXPECT_TRUE(again.Messages("ERROR").empty());
  size_t commandsRun = 0;
  for (const auto& line : again.Messages("INFO")) commandsRun += line.starts_with("running command: ") ? 1 : 0;
  EXPECT_EQ(commandsRun, 2u) << again.Text();
}

// Registering over a daemon that takes its time to stop (its workers finishing a repair): the old
// registration is deleted once the daemon has stopped, and the new one created once the old is
// gone, instead of failing on a service still marked for deletion.
TEST_F(DaemonService, ReregisteringWaitsForTheRunningDaemonToStopAndGo) {
  sim.RegisterService("ElvoDentalConnect", R"("/bin/sleep" 600)");
  sim.StartService("ElvoDentalConnect");
  const int old = sim.ServicePid("ElvoDentalConnect");
  ASSERT_GT(old, 0);
  sim.HoldStop("ElvoDentalConnect");

  std::atomic<bool> done{false};
  Status result;
  std::thread registering([&] {
    result = InstallDaemonService(log.logger(), binary, cfg);
    done = true;
  });
  const bool waiting = testsupport::Eventually(
      [&] { return log.Text().find("[INFO] waiting for ElvoDentalConnect service to stop") != std::string::npos; });
  EXPECT_TRUE(waiting) << log.Text();
  EXPECT_FALSE(done) << "went on while the old daemon was still stopping";
  EXPECT_EQ(log.Text().find("sc.exe delete"), std::string::npos) << "deleted before it had stopped";
  sim.ReleaseStop("ElvoDentalConnect");
  registering.join();
  ASSERT_TRUE(result) << result.error().message() << "\n" << log.Text();
  EXPECT_EQ(commands(), registration());
  EXPECT_EQ((*sim.Service("ElvoDentalConnect"))["binPath"], binPath());
  EXPECT_FALSE(testsupport::ProcessAlive(old));
  EXPECT_TRUE(log.Messages("WARN").empty()) << log.Text();
}

// A registration held open by the Services window stays marked for deletion: the registration
// fails with the error that says so and what to do, not with a bare exit status.
TEST_F(DaemonService, OldRegistrationStillMarkedForDeletionFailsClearly) {
  Timing t = timing();
  t.serviceDeleteWait = std::chrono::milliseconds(300);
  ScopedTiming shortWait(t);
  const std::string marked =
      "ElvoDentalConnect service is marked for deletion but still registered: close the Services window "
      "(services.msc) and any other program showing the service, and end its program if it still runs, then try "
      "again (restarting the computer also completes the deletion)";
  const struct {
    const char* name;
    bool queriesFail;  // a service manager whose sc.exe answers no query (as Wine's does for a missing one)
  } cases[] = {
      {"the wait for the removal runs out", false},
      {"the create itself is refused with 1072", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WinSim caseSim;
    testsupport::LogCapture caseLog;
    caseSim.RegisterService("ElvoDentalConnect", R"("/bin/sleep" 600)");
    caseSim.HoldServiceOpen("ElvoDentalConnect");
    if (c.queriesFail) caseSim.InjectFailure("sc.exe", "query", "ElvoDentalConnect", 1, "");
    auto st = InstallDaemonService(caseLog.logger(), binary, cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), marked);
    EXPECT_EQ(caseLog.Text().find("sc.exe create") != std::string::npos, c.queriesFail) << caseLog.Text();
    if (!c.queriesFail) {
      caseSim.CloseServiceHandles();
      EXPECT_EQ(caseSim.Sc({"query", "ElvoDentalConnect"})->exitCode, 1060 & 0xff) << "gone once the window closes";
    }
  }
}

TEST_F(DaemonService, StartFailureIsTheRunnersError) {
  auto st = StartDaemonService(log.logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sc.exe failed: exit status 36");
}

}  // namespace
