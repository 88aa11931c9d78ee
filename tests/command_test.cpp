#include "internal/connector/command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WinSim;

// ---- the runner ----------------------------------------------------------------------------

TEST(RunCaptured, KeepsTheOrderOfInterleavedOutput) {
  auto run = connector::RunCaptured(
      "sh", {"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; printf tail"});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->output, "out1\nerr1\nout2\nerr2\ntail");
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_TRUE(run->Succeeded());
}

TEST(RunCaptured, ReportsExitCodesAndSignals) {
  const struct {
    std::string script;
    int exitCode;
    int signal;
    std::string error;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = connector::RunCaptured("sh", {"-c", c.script});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, c.exitCode);
    EXPECT_EQ(run->signal, c.signal);
    EXPECT_EQ(run->Succeeded(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(connector::ExitError(*run).message(), c.error);
    }
  }
}

TEST(RunCaptured, PassesArgumentsUnchanged) {
  auto run = connector::RunCaptured("printf", {"[%s]\n", "a b", "", "q\"uote", "back\\", "two  spaces", "$HOME"});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->output, "[a b]\n[]\n[q\"uote]\n[back\\]\n[two  spaces]\n[$HOME]\n");
}

TEST(RunCaptured, MissingToolIsAStartError) {
  auto run = connector::RunCaptured("elvo-no-such-tool.exe", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), R"(exec: "elvo-no-such-tool.exe": executable file not found in $PATH)");

  auto byPath = connector::RunCaptured("/nonexistent/elvo/tool", {});
  ASSERT_FALSE(byPath);
  EXPECT_EQ(byPath.error().message(), "fork/exec /nonexistent/elvo/tool: no such file or directory");
}

// Restores the current folder on scope exit.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    saved_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() { (void)!::chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

TEST(RunCaptured, NeverRunsAToolFromTheCurrentFolder) {
  TempDir dir;
  const std::string tool = dir.Join("elvo-planted-tool");
  ASSERT_TRUE(connector::WriteFile(tool, "#!/bin/sh\necho planted\n", 0755));
  ScopedChdir cwd(dir.path());

  // Empty and relative PATH entries would both mean this folder.
  const char* path = std::getenv("PATH");
  ScopedEnv env("PATH", std::string(":.:./:") + (path != nullptr ? path : "/usr/bin:/bin") + ":");
  auto bare = connector::RunCaptured("elvo-planted-tool", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), R"(exec: "elvo-planted-tool": executable file not found in $PATH)");

  // Named with its folder it does run, so the refusal above is the lookup's doing.
  auto explicitPath = connector::RunCaptured("./elvo-planted-tool", {});
  ASSERT_TRUE(explicitPath) << explicitPath.error().message();
  EXPECT_EQ(explicitPath->output, "planted\n");
}

TEST(RunCaptured, RunsInTheGivenFolderAndInheritsTheEnvironment) {
  TempDir dir;
  ScopedEnv env("ELVO_COMMAND_TEST_VAR", "inherited value");
  connector::ProcessOptions options;
  options.workingDir = dir.path();
  auto run = connector::RunCaptured("sh", {"-c", "pwd; echo \"$ELVO_COMMAND_TEST_VAR\""}, options);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->output, dir.path() + "\ninherited value\n");

  options.workingDir = dir.Join("missing");
  auto missing = connector::RunCaptured("sh", {"-c", "true"}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir " + dir.Join("missing") + ": no such file or directory");
}

// A descriptor we opened without close-on-exec (as some libraries do with their sockets) must not
// reach the tool: a child holding our listening socket or another run's pipe would keep them open.
TEST(RunCaptured, ChildrenInheritOnlyTheStandardDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto run = connector::RunCaptured("sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaky);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->output, "0\n1\n2\n");
}

TEST(RunCaptured, ConcurrentRunsKeepTheirOutputApart) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto run = connector::RunCaptured("sh", {"-c", "echo \"$0\"; echo \"$0\" >&2", id});
        if (!run || run->output != id + "\n" + id + "\n") ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The daemon starts the update script while its workers run tools on other threads.
TEST(StartDetached, WorksWhileOtherThreadsRunTools) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        auto run = connector::RunCaptured("sh", {"-c", "echo busy"});
        if (!run || run->output != "busy\n") ++failures;
      }
    });
  }
  connector::ProcessOptions options;
  options.workingDir = dir.path();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(connector::StartDetached("sh", {"-c", "echo started > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                                                fmt::format("done{}", i)},
                                         options));
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 5; ++i) {
    const std::string file = dir.Join(fmt::format("done{}", i));
    for (int k = 0; k < 1500 && !connector::FileExists(file); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(connector::FileExists(file)) << file;
  }
}

TEST(StartDetached, StartsWithoutWaitingInTheGivenFolder) {
  TempDir dir;
  connector::ProcessOptions options;
  options.workingDir = dir.path();
  // The tool outlives the call: it writes its marker only once we let it, after we returned.
  ASSERT_TRUE(connector::StartDetached(
      "sh", {"-c", "while [ ! -e go ]; do sleep 0.01; done; pwd > marker.tmp; mv marker.tmp marker.txt"}, options));
  EXPECT_FALSE(connector::FileExists(dir.Join("marker.txt")));
  ASSERT_TRUE(connector::WriteFile(dir.Join("go"), "", 0644));
  for (int i = 0; i < 1500 && !connector::FileExists(dir.Join("marker.txt")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto marker = connector::ReadFile(dir.Join("marker.txt"));
  ASSERT_TRUE(marker) << marker.error().message();
  EXPECT_EQ(*marker, dir.path() + "\n");

  auto missing = connector::StartDetached("elvo-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(exec: "elvo-no-such-tool": executable file not found in $PATH)");

  options.workingDir = dir.Join("missing");
  auto badDir = connector::StartDetached("sh", {"-c", "true"}, options);
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().message(), "chdir " + dir.Join("missing") + ": no such file or directory");
}

// ---- logging runner ----------------------------------------------------------------------------

// A logger writing into a temp folder, with its lines (time stamps cut off) for assertions.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = connector::Logger::NewLogger(root_.path());
    ASSERT_TRUE(made) << made.error().message();
    logger_ = std::move(*made);
  }

  // Each line without its time stamp: "[INFO] message".
  std::vector<std::string> lines() const {
    auto text = connector::ReadFile(logger_->Path());
    std::vector<std::string> out;
    if (!text) return out;
    for (const auto& line : connector::Split(*text, '\n')) {
      if (line.empty()) continue;
      // Continuation lines of a multi-line entry carry no time stamp.
      const bool stamped = line.size() > 21 && line[4] == '-' && line[10] == 'T' && line[20] == ' ';
      out.push_back(stamped ? line.substr(21) : line);
    }
    return out;
  }
  std::string text() const {
    auto t = connector::ReadFile(logger_->Path());
    return t ? *t : "";
  }

  TempDir root_;
  std::unique_ptr<connector::Logger> logger_;
};

using RunCommandTest = LoggedTest;

TEST_F(RunCommandTest, LogsTheCommandAndItsTrimmedOutputAsOneEntry) {
  ASSERT_TRUE(connector::RunCommand(*logger_, "sh", {"-c", "echo; echo first; echo second >&2; echo '  '"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[INFO] running command: sh -c echo; echo first; echo second >&2; echo '  '",
                         "[INFO] first\\nsecond",
                     }));
}

TEST_F(RunCommandTest, OutputOfOnlyWhiteSpaceIsStillOneEntry) {
  ASSERT_TRUE(connector::RunCommand(*logger_, "sh", {"-c", "printf ' \\n\\t\\n'"}));
  const auto all = connector::Split(text(), '\n');
  ASSERT_EQ(all.size(), 3u) << text();
  EXPECT_TRUE(all[0].ends_with(" [INFO] running command: sh -c printf ' \\n\\t\\n'")) << all[0];
  EXPECT_TRUE(all[1].ends_with(" [INFO] ")) << all[1];
  EXPECT_EQ(all[2], "");
}

TEST_F(RunCommandTest, FailureNamesTheToolAndExitStatusOnly) {
  auto st = connector::RunCommand(*logger_, "sh", {"-c", "exit 3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sh failed: exit status 3");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "exit status 3");
  // A silent tool leaves only the command line in the log.
  EXPECT_EQ(lines(), std::vector<std::string>{"[INFO] running command: sh -c exit 3"});
}

TEST_F(RunCommandTest, ToolThatCannotStart) {
  auto st = connector::RunCommand(*logger_, "elvo-no-such-tool", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(elvo-no-such-tool failed: exec: "elvo-no-such-tool": executable file not found in $PATH)");
  // No arguments: the format's separating space stays.
  EXPECT_EQ(lines(), std::vector<std::string>{"[INFO] running command: elvo-no-such-tool "});
}

TEST_F(RunCommandTest, DisplayArgumentsKeepASecretOutOfLogAndError) {
  const std::string secret = "eyJTOPSECRETTUNNELTOKEN";
  auto st = connector::RunCommandWithDisplayArgs(*logger_, "sh", {"-c", "exit 4", secret},
                                                 std::vector<std::string>{"-c", "exit 4", "[REDACTED_TUNNEL_TOKEN]"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sh failed: exit status 4");
  EXPECT_EQ(lines(), std::vector<std::string>{"[INFO] running command: sh -c exit 4 [REDACTED_TUNNEL_TOKEN]"});
  EXPECT_FALSE(connector::Contains(text(), secret));
  // The real argument did reach the tool.
  auto seen = connector::RunCaptured("sh", {"-c", "printf %s \"$0\"", secret});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->output, secret);
}

// A tool that echoes its command line (an error quoting it, a usage text) must not carry a hidden
// argument into the log.
TEST_F(RunCommandTest, OutputOfAToolIsScrubbedOfItsHiddenArguments) {
  const std::string secret = "eyJTOPSECRETTUNNELTOKEN";
  const std::string inner = "TOPSECRET";  // also a hidden argument, contained in the other
  auto st = connector::RunCommandWithDisplayArgs(
      *logger_, "sh", {"-c", "echo \"bad token $0 (again: $0) $1\"; exit 1", secret, inner},
      std::vector<std::string>{"-c", "echo ...", "[REDACTED_TUNNEL_TOKEN]", "[HIDDEN]"});
  ASSERT_FALSE(st);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[INFO] running command: sh -c echo ... [REDACTED_TUNNEL_TOKEN] [HIDDEN]",
                         "[INFO] bad token [REDACTED_TUNNEL_TOKEN] (again: [REDACTED_TUNNEL_TOKEN]) [HIDDEN]"}));
  EXPECT_FALSE(connector::Contains(text(), "SECRET"));
}

// ---- services, against the simulated service manager ---------------------------------------------

class ServiceQueryTest : public LoggedTest {
 protected:
  WinSim sim_;
};

TEST_F(ServiceQueryTest, QueryReportsExistenceStateAndStartType) {
  sim_.RegisterService("Stopped", R"("/bin/sleep" 600)", "auto");
  sim_.RegisterService("Running", R"("/bin/sleep" 600)", "demand");
  sim_.StartService("Running");

  const struct {
    std::string name;
    connector::WindowsServiceStatus want;
  } cases[] = {
      {"Missing", {"Missing", false, false, "", connector::WindowsServiceState::Unknown}},
      {"Stopped", {"Stopped", true, false, "START_TYPE         : 2   AUTO_START", connector::WindowsServiceState::Stopped}},
      {"Running",
       {"Running", true, true, "START_TYPE         : 3   DEMAND_START", connector::WindowsServiceState::Running}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, err] = connector::QueryWindowsService(c.name);
    ASSERT_TRUE(err) << err.error().message();
    EXPECT_EQ(status.Name, c.want.Name);
    EXPECT_EQ(status.Exists, c.want.Exists);
    EXPECT_EQ(status.Running, c.want.Running);
    EXPECT_EQ(status.StartType, c.want.StartType);
    EXPECT_EQ(status.State, c.want.State);
  }
  EXPECT_EQ(text(), "");  // queries log nothing
}

TEST_F(ServiceQueryTest, QueryOutputRules) {
  sim_.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
  // "RUNNING" counts only in upper case.
  sim_.InjectFailure("sc.exe", "query", "Svc", 0, "SERVICE_NAME: Svc\r\n        STATE : 4 running\r\n", 1);
  auto [lower, lowerErr] = connector::QueryWindowsService("Svc");
  ASSERT_TRUE(lowerErr);
  EXPECT_TRUE(lower.Exists);
  EXPECT_FALSE(lower.Running);

  // The missing-service texts count in any letter case.
  sim_.InjectFailure("sc.exe", "query", "Svc", 1060, "[SC] OpenService failed 1060:\r\n", 1);
  auto [gone, goneErr] = connector::QueryWindowsService("Svc");
  ASSERT_TRUE(goneErr);
  EXPECT_FALSE(gone.Exists);
  sim_.InjectFailure("sc.exe", "query", "Svc", 1, "The Service DOES NOT EXIST.", 1);
  auto [gone2, gone2Err] = connector::QueryWindowsService("Svc");
  ASSERT_TRUE(gone2Err);
  EXPECT_FALSE(gone2.Exists);

  // A failing qc only leaves the start type empty.
  sim_.InjectFailure("sc.exe", "qc", "Svc", 5, std::nullopt, 1);
  auto [noType, noTypeErr] = connector::QueryWindowsService("Svc");
  ASSERT_TRUE(noTypeErr);
  EXPECT_TRUE(noType.Exists);
  EXPECT_EQ(noType.StartType, "");
}

TEST_F(ServiceQueryTest, OtherQueryFailuresCarryStatusAndOutput) {
  sim_.InjectFailure("sc.exe", "query", "Svc", 5);
  auto [status, err] = connector::QueryWindowsService("Svc");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "query Svc service state: exit status 5 "
            "([SC] EnumQueryServicesStatus:OpenService FAILED 5:\r\n\r\nAccess is denied.)");
  ASSERT_NE(err.error().cause(), nullptr);
  EXPECT_EQ(err.error().cause()->message(), "exit status 5");
  EXPECT_EQ(status.Name, "Svc");
  EXPECT_FALSE(status.Exists);
}

TEST_F(ServiceQueryTest, QueryWithoutTheToolFails) {
  ScopedEnv path("PATH", "/nonexistent-elvo-bin");
  auto [status, err] = connector::QueryWindowsService("Svc");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            R"(query Svc service state: exec: "sc.exe": executable file not found in $PATH ())");
  EXPECT_FALSE(status.Exists);
}

TEST_F(ServiceQueryTest, StartToleratesOnlyAnAlreadyRunningService) {
  sim_.RegisterService("Stopped", R"("/bin/sleep" 600)", "auto");
  sim_.RegisterService("Running", R"("/bin/sleep" 600)", "auto");
  sim_.RegisterService("Disabled", R"("/bin/sleep" 600)", "disabled");
  sim_.StartService("Running");

  const struct {
    std::string name;
    std::string error;  // empty: success
    std::string lastLine;
  } cases[] = {
      {"Stopped", "", "FLAGS              :"},
      {"Running", "", "[INFO] Running service is already running"},
      {"Missing", "sc.exe failed: exit status 36", "The specified service does not exist as an installed service."},
      {"Disabled", "sc.exe failed: exit status 34", "devices associated with it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = connector::startNamedWindowsService(*logger_, c.name);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    const auto logged = lines();
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(logged.back().ends_with(c.lastLine)) << logged.back();
    EXPECT_TRUE(connector::Contains(text(), "[INFO] running command: sc.exe start " + c.name + "\n"));
  }
  auto [running, err] = connector::QueryWindowsService("Stopped");
  ASSERT_TRUE(err);
  EXPECT_TRUE(running.Running);
}

TEST_F(ServiceQueryTest, StartWithoutTheTool) {
  ScopedEnv path("PATH", "/nonexistent-elvo-bin");
  auto st = connector::startNamedWindowsService(*logger_, "Svc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(sc.exe failed: exec: "sc.exe": executable file not found in $PATH)");
}

// sc.exe speaks the system's language; its exit code is the error number on every Windows. A
// German machine (winsim's imitation) must read as an English one does.
TEST_F(ServiceQueryTest, DecisionsFollowTheExitCodeInAnyLanguage) {
  sim_.SetLanguage("de");
  sim_.RegisterService("Running", R"("/bin/sleep" 600)", "auto");
  sim_.StartService("Running");

  auto [missing, missingErr] = connector::QueryWindowsService("Missing");
  ASSERT_TRUE(missingErr) << missingErr.error().message();
  EXPECT_FALSE(missing.Exists);
  auto [running, runningErr] = connector::QueryWindowsService("Running");
  ASSERT_TRUE(runningErr) << runningErr.error().message();
  EXPECT_TRUE(running.Exists);
  EXPECT_TRUE(running.Running);
  EXPECT_EQ(running.StartType, "") << "the German configuration has no START_TYPE line";

  ASSERT_TRUE(connector::startNamedWindowsService(*logger_, "Running"));
  EXPECT_EQ(lines().back(), "[INFO] Running service is already running");
  auto st = connector::startNamedWindowsService(*logger_, "Missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sc.exe failed: exit status 36");
  EXPECT_TRUE(connector::Contains(text(), "[INFO] [SC] StartService: OpenService FEHLER 1060:"));
  // The tool's whole output is one entry, its line breaks written as escapes.
  EXPECT_TRUE(lines().back().ends_with("FEHLER 1060:\\r\\n\\r\\nDer angegebene Dienst ist kein installierter Dienst."))
      << lines().back();
}

// Where the exit code is not the error number (a tool that ends with 1 whatever went wrong), the
// English texts still decide.
TEST_F(ServiceQueryTest, EnglishTextsDecideWhenTheExitCodeIsNotTheNumber) {
  sim_.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
  sim_.InjectFailure("sc.exe", "start", "Svc", 1,
                     "[SC] StartService FAILED 1056:\r\n\r\nAn instance of the service is already running.\r\n", 1);
  EXPECT_TRUE(connector::startNamedWindowsService(*logger_, "Svc"));
  sim_.InjectFailure("sc.exe", "start", "Svc", 1, "[SC] StartService failed 1056:\r\n", 1);
  EXPECT_FALSE(connector::startNamedWindowsService(*logger_, "Svc")) << "the start text is matched in its case";
  sim_.InjectFailure("sc.exe", "query", "Svc", 1, "", 1);
  auto [status, err] = connector::QueryWindowsService("Svc");
  EXPECT_FALSE(err) << "neither a number nor a text says the service is missing";
}

TEST(ServiceStateInQuery, NumberAndNameInAnyLanguage) {
  using connector::WindowsServiceState;
  const struct {
    std::string output;
    WindowsServiceState want;
  } cases[] = {
      {"        STATE              : 4  RUNNING \r\n", WindowsServiceState::Running},
      {"        STATUS             : 1  STOPPED \r\n", WindowsServiceState::Stopped},
      {"        \xc3\x89TAT               : 3  STOP_PENDING \r\n", WindowsServiceState::StopPending},
      {"STATE : 2  START_PENDING", WindowsServiceState::StartPending},
      {"        STATE              : 7  PAUSED\r\n", WindowsServiceState::Paused},
      // Not a state: another number, a longer name, a lower-case name, nothing.
      {"        TYPE               : 11  STOPPED\r\n", WindowsServiceState::Unknown},
      {"        STATE              : 4  RUNNING_NOT\r\n", WindowsServiceState::Unknown},
      {"        STATE              : 4  running\r\n", WindowsServiceState::Unknown},
      {"", WindowsServiceState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(connector::detail::serviceStateInQuery(c.output), c.want);
  }
}

// A stop takes as long as the service needs: the wait after the pause lasts until STOPPED (here,
// until the test lets the service go), bounded by serviceStopWait.
class ServiceWaitTest : public ServiceQueryTest {
 protected:
  void SetUp() override {
    ServiceQueryTest::SetUp();
    connector::Timing t = connector::timing();
    t.servicePause = std::chrono::milliseconds(10);
    t.servicePollInterval = std::chrono::milliseconds(20);
    scoped_.emplace(t);
  }
  void setWaits(std::chrono::milliseconds stop, std::chrono::milliseconds remove) {
    connector::Timing t = connector::timing();
    t.serviceStopWait = stop;
    t.serviceDeleteWait = remove;
    scoped_.reset();
    scoped_.emplace(t);
  }
  bool logged(const std::string& line) const { return connector::Contains(text(), line); }

  std::optional<connector::ScopedTiming> scoped_;
};

TEST_F(ServiceWaitTest, StopWaitsUntilTheServiceHasStopped) {
  sim_.RegisterService("Slow", R"("/bin/sleep" 600)", "auto");
  sim_.HoldStop("Slow");
  sim_.StartService("Slow");
  const int pid = sim_.ServicePid("Slow");
  ASSERT_GT(pid, 0);

  std::atomic<bool> done{false};
  connector::Status result;
  std::thread stopper([&] {
    result = connector::StopWindowsService(*logger_, "Slow");
    done = true;
  });
  const bool waiting =
      testsupport::Eventually([&] { return logged("[INFO] waiting for Slow service to stop (state STOP_PENDING)\n"); });
  EXPECT_TRUE(waiting) << text();
  EXPECT_FALSE(done) << "returned while the service was still stopping";
  sim_.ReleaseStop("Slow");
  stopper.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_FALSE(testsupport::ProcessAlive(pid));
  EXPECT_EQ(sim_.ServiceState("Slow"), "STOPPED");
  EXPECT_TRUE(logged("[INFO] running command: sc.exe stop Slow\n"));
}

TEST_F(ServiceWaitTest, BoundsAndOutcomes) {
  setWaits(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  sim_.RegisterService("Slow", R"("/bin/sleep" 600)", "auto");
  sim_.HoldStop("Slow");
  sim_.StartService("Slow");
  auto late = connector::StopWindowsService(*logger_, "Slow");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Slow service did not stop within 0.3 seconds (state STOP_PENDING)");

  // Deleted while it still stops: marked for deletion, and the wait for its removal ends in the
  // error that says what holds it.
  auto held = connector::DeleteWindowsService(*logger_, "Slow");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "Slow service is marked for deletion but still registered: close the Services window (services.msc) "
            "and any other program showing the service, and end its program if it still runs, then try again "
            "(restarting the computer also completes the deletion)");
  EXPECT_TRUE(logged("[INFO] waiting for Slow service to be removed\n"));

  // Once it has stopped it goes, and the wait sees it go.
  setWaits(std::chrono::seconds(30), std::chrono::seconds(30));
  sim_.ReleaseStop("Slow");
  EXPECT_TRUE(connector::WaitForServiceDeleted(*logger_, "Slow"));
  EXPECT_EQ(sim_.ServiceState("Slow"), "");

  // Missing services cost no wait and no error.
  EXPECT_TRUE(connector::StopWindowsService(*logger_, "Missing"));
  EXPECT_TRUE(connector::DeleteWindowsService(*logger_, "Missing"));
}

TEST_F(ServiceWaitTest, DeletionWaitsForTheServicesWindowToClose) {
  sim_.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
  sim_.HoldServiceOpen("Svc");
  std::atomic<bool> done{false};
  connector::Status result;
  std::thread deleter([&] {
    result = connector::DeleteWindowsService(*logger_, "Svc");
    done = true;
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return logged("[INFO] waiting for Svc service to be removed\n"); }))
      << text();
  EXPECT_FALSE(done);
  sim_.CloseServiceHandles();
  deleter.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(sim_.ServiceState("Svc"), "");
}

// ---- ports -------------------------------------------------------------------------------------

// A socket bound to a free loopback port; listening or not.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin6_port);
    }
    if (bound_ && listen) bound_ = ::listen(fd_, 8) == 0;
  }
  ~LoopbackSocket() { ::close(fd_); }
  bool ok() const { return fd_ >= 0 && bound_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  int port_ = 0;
};

TEST(IsTCPPortListening, ProbesOnlyIPv4Loopback) {
  LoopbackSocket listening(true);
  LoopbackSocket closed(false);  // bound, so no one else takes the port, but not listening
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(connector::IsTCPPortListening(listening.port()));
  EXPECT_FALSE(connector::IsTCPPortListening(closed.port()));
  for (const int invalid : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(invalid);
    EXPECT_FALSE(connector::IsTCPPortListening(invalid));
  }
}

TEST(IsTCPPortListening, IPv6OnlyListenerDoesNotCount) {
  LoopbackSocket v6(true, AF_INET6);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  LoopbackSocket v4Reservation(false);
  // Only meaningful when nothing listens on the same port number over IPv4.
  if (connector::IsTCPPortListening(v6.port())) GTEST_SKIP() << "port also in use over IPv4";
  EXPECT_FALSE(connector::IsTCPPortListening(v6.port()));
}

using WaitForPortTest = LoggedTest;

TEST_F(WaitForPortTest, ListeningPortIsConfirmedAtOnce) {
  connector::Timing t;
  t.portPollInterval = std::chrono::hours(1);  // a pause before the first probe would hang here
  connector::ScopedTiming timing(t);
  LoopbackSocket listening(true);
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(connector::WaitForPort(*logger_, listening.port(), std::chrono::hours(1)));
  EXPECT_EQ(lines(), std::vector<std::string>{fmt::format("[INFO] confirmed localhost:{} is listening",
                                                           listening.port())});
}

TEST_F(WaitForPortTest, NonPositiveTimeoutFailsWithoutProbing) {
  LoopbackSocket listening(true);  // a probe would succeed
  ASSERT_TRUE(listening.ok());
  for (const auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    SCOPED_TRACE(timeout.count());
    auto st = connector::WaitForPort(*logger_, listening.port(), timeout);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              fmt::format("timed out waiting for localhost:{} to start listening", listening.port()));
    EXPECT_TRUE(st.error().Is(connector::ErrorKind::Timeout));
  }
  EXPECT_EQ(text(), "");
}

TEST_F(WaitForPortTest, TimesOutOnAClosedPort) {
  connector::Timing t;
  t.portPollInterval = std::chrono::milliseconds(10);
  connector::ScopedTiming timing(t);
  LoopbackSocket closed(false);
  ASSERT_TRUE(closed.ok());
  auto st = connector::WaitForPort(*logger_, closed.port(), std::chrono::milliseconds(100));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("timed out waiting for localhost:{} to start listening", closed.port()));
  EXPECT_EQ(text(), "");
}

TEST_F(WaitForPortTest, ConfirmsAPortThatOpensLater) {
  connector::Timing t;
  t.portPollInterval = std::chrono::milliseconds(10);
  connector::ScopedTiming timing(t);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::thread opener([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::listen(fd, 8);
  });
  auto st = connector::WaitForPort(*logger_, port, std::chrono::seconds(30));
  opener.join();
  ::close(fd);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lines(), std::vector<std::string>{fmt::format("[INFO] confirmed localhost:{} is listening", port)});
}

}  // namespace

// The system's tools are named by where Windows keeps them, never looked up on PATH; any other name
// is not a system tool.
TEST(SystemToolPath, TheSystemsToolsAndNothingElse) {
  const std::string sys = "C:\\Windows\\System32";
  const std::string win = "C:\\Windows";
  const struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      // As the program names them, and in any letter case, with or without ".exe".
      {"sc.exe", sys + "\\sc.exe"},
      {"SC.EXE", sys + "\\sc.exe"},
      {"sc", sys + "\\sc.exe"},
      {"tasklist", sys + "\\tasklist.exe"},
      {"cmd.exe", sys + "\\cmd.exe"},
      {"reg.exe", sys + "\\reg.exe"},
      {"powershell", sys + "\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"explorer.exe", win + "\\explorer.exe"},
      // Not system tools: a program of ours, look-alikes, and names with a folder part.
      {"cloudflared.exe", std::nullopt},
      {"sc.exe.exe", std::nullopt},
      {"scx", std::nullopt},
      {".exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connector::SystemToolPath(c.name, sys, win), c.want);
  }
  // A folder given with its final separator gets no second one.
  EXPECT_EQ(connector::SystemToolPath("cmd.exe", "C:\\Windows\\System32\\", win), sys + "\\cmd.exe");
}
