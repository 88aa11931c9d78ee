// The simulated Windows tools, driven the way the program drives them: by name on PATH, with
// separate arguments, through the command runner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace {

using connector::Contains;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WinSim;

// Reads the process state letter from /proc/<pid>/stat. It searches from the end for ')' because
// the command name in parentheses may itself hold spaces or ')'. The state letter sits two
// characters after that, past one space. A zombie ('Z') counts as gone, since a killed child keeps
// its entry until reaped. A pid of 0 or less is never alive, which is how the simulator reports a
// service with no process.
bool processAlive(int pid) {
  if (pid <= 0) return false;
  auto stat = connector::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Polls every 20 ms, with a 20 s default limit. The condition is checked before the deadline, so a
// condition that turns true on the last round still returns true. It returns false only after a
// failed check at or past the deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The exact text sc.exe prints for a query of an unknown service, with Windows line ends. Steps
// below compare it whole, with exit status 36, which is 1060 & 0xff.
const std::string kNotInstalled =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
    "The specified service does not exist as an installed service.\r\n\r\n";

// Builds the block that sc query and sc stop print for one service. The caller passes the state as
// number and name (e.g. "4  RUNNING"), the flags line and the exit code text. The name is printed
// as it was registered, whatever letter case the query used.
std::string queryText(const std::string& name, const std::string& state, const std::string& flags,
                      const std::string& exitCode) {
  return "\r\nSERVICE_NAME: " + name +
         "\r\n"
         "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
         "        STATE              : " +
         state +
         " \r\n"
         "                                " +
         flags +
         "\r\n"
         "        WIN32_EXIT_CODE    : " +
         exitCode +
         "\r\n"
         "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
         "        CHECKPOINT         : 0x0\r\n"
         "        WAIT_HINT          : 0x0\r\n";
}

// Each test gets a fresh simulator and its own temporary folder, so no services or recorded runs
// leak between tests.
class WinSimTest : public ::testing::Test {
 protected:
  // Runs a tool and returns {exit status, output}; fails the test when it cannot start.
  std::pair<int, std::string> run(const std::string& tool, const std::vector<std::string>& args) {
    // sim_.Run reports an error only when the tool could not be started. A tool that runs and
    // fails still comes back as a result with its own exit code and output.
    auto result = sim_.Run(tool, args);
    EXPECT_TRUE(result) << result.error().message();
    // After a start failure the test goes on with {-1, ""}, so later checks fail with their own
    // messages instead of reading an empty result.
    if (!result) return {-1, ""};
    return {result->exitCode, result->output};
  }
  std::pair<int, std::string> sc(const std::vector<std::string>& args) { return run("sc.exe", args); }

  WinSim sim_;
  TempDir machine_;  // a place for simulated program folders
};

// ---- sc.exe ------------------------------------------------------------------------------------

TEST_F(WinSimTest, ServiceLifecycleRoundTrip) {
  // Quoted the way the program writes binPath values: the executable in quotes, then its
  // arguments.
  const std::string binPath = R"("/bin/sleep" 600)";
  // The steps share one simulator and run in order, so each expected result depends on the steps
  // before it. For example, the stop before start gives 38 (1062 & 0xff) because the service was
  // created but never started.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string output;  // empty: not compared here
  } steps[] = {
      {{"query", "ElvoDentalConnect"}, 36, kNotInstalled},
      {{"create", "ElvoDentalConnect", "binPath=", binPath, "start=", "auto", "DisplayName=", "ElvoDental Connect"},
       0,
       "[SC] CreateService SUCCESS\r\n"},
      {{"create", "ElvoDentalConnect", "binPath=", binPath},
       49,
       "[SC] CreateService FAILED 1073:\r\n\r\nThe specified service already exists.\r\n\r\n"},
      {{"description", "ElvoDentalConnect", "ElvoDental Connect management daemon"},
       0,
       "[SC] ChangeServiceConfig2 SUCCESS\r\n"},
      {{"failure", "ElvoDentalConnect", "reset=", "3600", "actions=", "restart/5000/restart/30000/restart/60000"},
       0,
       "[SC] ChangeServiceConfig2 SUCCESS\r\n"},
      {{"failureflag", "ElvoDentalConnect", "1"}, 0, "[SC] ChangeServiceConfig2 SUCCESS\r\n"},
      {{"query", "ElvoDentalConnect"},
       0,
       queryText("ElvoDentalConnect", "1  STOPPED", "(NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)",
                 "1077  (0x435)")},
      {{"qc", "ElvoDentalConnect"},
       0,
       "[SC] QueryServiceConfig SUCCESS\r\n\r\n"
       "SERVICE_NAME: ElvoDentalConnect\r\n"
       "        TYPE               : 10  WIN32_OWN_PROCESS \r\n"
       "        START_TYPE         : 2   AUTO_START\r\n"
       "        ERROR_CONTROL      : 1   NORMAL\r\n"
       "        BINARY_PATH_NAME   : \"/bin/sleep\" 600\r\n"
       "        LOAD_ORDER_GROUP   : \r\n"
       "        TAG                : 0\r\n"
       "        DISPLAY_NAME       : ElvoDental Connect\r\n"
       "        DEPENDENCIES       : \r\n"
       "        SERVICE_START_NAME : LocalSystem\r\n"},
      {{"stop", "ElvoDentalConnect"},
       38,
       "[SC] ControlService FAILED 1062:\r\n\r\nThe service has not been started.\r\n\r\n"},
      {{"start", "ElvoDentalConnect"}, 0, ""},
      {{"query", "elvodentalconnect"},  // service names ignore letter case
       0,
       queryText("ElvoDentalConnect", "4  RUNNING", "(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)", "0  (0x0)")},
      {{"start", "ElvoDentalConnect"},
       32,
       "[SC] StartService FAILED 1056:\r\n\r\nAn instance of the service is already running.\r\n\r\n"},
      {{"stop", "ElvoDentalConnect"},
       0,
       queryText("ElvoDentalConnect", "3  STOP_PENDING", "(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)", "0  (0x0)")},
      {{"query", "ElvoDentalConnect"},
       0,
       queryText("ElvoDentalConnect", "1  STOPPED", "(NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)", "0  (0x0)")},
      {{"delete", "ElvoDentalConnect"}, 0, "[SC] DeleteService SUCCESS\r\n"},
      {{"query", "ElvoDentalConnect"}, 36, kNotInstalled},
      {{"delete", "ElvoDentalConnect"},
       36,
       "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n\r\n"},
      {{"stop", "ElvoDentalConnect"},
       36,
       "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n\r\n"},
      {{"start", "ElvoDentalConnect"},
       36,
       "[SC] StartService: OpenService FAILED 1060:\r\n\r\n"
       "The specified service does not exist as an installed service.\r\n\r\n"},
  };
  // Exit codes are Windows error numbers cut to their low byte. For example, 1073 becomes 49 and
  // 1056 becomes 32.
  for (const auto& step : steps) {
    // Labels each failure with the sc arguments that caused it, since every step runs inside one
    // test.
    SCOPED_TRACE(connector::Join(step.args, " "));
    const auto [code, output] = sc(step.args);
    EXPECT_EQ(code, step.exitCode) << output;
    // Only the first start step has an empty expected output. Its text holds a process id that
    // cannot be known beforehand.
    if (!step.output.empty()) {
      EXPECT_EQ(output, step.output);
    }
    // By the failureflag step, create, description, failure and failureflag have all run. The
    // stored service row can then be checked against every value passed so far.
    if (step.args[0] == "failureflag") {
      // Everything given is kept in the table.
      auto row = sim_.Service("ElvoDentalConnect");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->value("binPath", ""), binPath);
      EXPECT_EQ(row->value("displayName", ""), "ElvoDental Connect");
      EXPECT_EQ(row->value("startType", ""), "auto");
      EXPECT_EQ(row->value("description", ""), "ElvoDental Connect management daemon");
      EXPECT_EQ(row->value("failureReset", ""), "3600");
      EXPECT_EQ(row->value("failureActions", ""), "restart/5000/restart/30000/restart/60000");
      EXPECT_EQ(row->value("failureFlag", ""), "1");
    }
  }
}

// Checks that sc start splits binPath the way Windows does: a quoted path with spaces stays one
// word, and so does a quoted argument.
TEST_F(WinSimTest, StartLaunchesTheCommandLineAndStopEndsIt) {
  // A program in a folder with spaces, quoted in the command line, with arguments of its own.
  const std::string program = machine_.Join("Program Files/Svc Tool/svc.sh");
  const std::string marker = machine_.Join("args.txt");
  ASSERT_TRUE(connector::MkdirAll(connector::ParentDir(program)));
  // The script writes each argument it got inside brackets to the marker file, so word boundaries
  // are visible. It prints a line that should reach the service log, then becomes a long sleep
  // under the same pid.
  ASSERT_TRUE(connector::WriteFile(program,
                                   "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$ELVO_MARKER\"\necho service says hello\n"
                                   "exec sleep 600\n",
                                   0755));
  ScopedEnv markerEnv("ELVO_MARKER", marker);
  // The program path holds spaces and is quoted. The --install-root value also holds a space and
  // is quoted separately.
  const std::string binPath = "\"" + program + "\" daemon --install-root \"/x/ElvoDental Connect\" --flag";
  ASSERT_EQ(sc({"create", "Svc", "binPath=", binPath, "start=", "auto"}).first, 0);

  const auto [code, output] = sc({"start", "Svc"});
  ASSERT_EQ(code, 0) << output;
  // Start reports START_PENDING, as the real tool does, even though the process is already
  // launched.
  EXPECT_TRUE(Contains(output, "STATE              : 2  START_PENDING \r\n"));
  const int pid = sim_.ServicePid("Svc");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Contains(output, fmt::format("        PID                : {}\r\n", pid)));
  EXPECT_TRUE(processAlive(pid));
  // Waits for both the marker file and the echoed "hello" in the service log. This shows that the
  // arguments arrived and that standard output is captured.
  ASSERT_TRUE(waitUntil([&] { return connector::FileExists(marker) && Contains(sim_.ServiceLog("Svc"), "hello"); }));
  EXPECT_EQ(*connector::ReadFile(marker), "[daemon][--install-root][/x/ElvoDental Connect][--flag]");

  ASSERT_EQ(sc({"stop", "Svc"}).first, 0);
  // Checked right after stop returns with no waiting, because this service's stop completes before
  // sc exits.
  EXPECT_FALSE(processAlive(pid));
  EXPECT_EQ(sim_.ServicePid("Svc"), 0);

  // A service whose process ended by itself counts as stopped and can start again.
  ASSERT_EQ(sc({"start", "Svc"}).first, 0);
  const int second = sim_.ServicePid("Svc");
  ASSERT_GT(second, 0);
  ::kill(second, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !processAlive(second); }));
  EXPECT_TRUE(Contains(sc({"query", "Svc"}).second, "1  STOPPED"));
  EXPECT_EQ(sc({"start", "Svc"}).first, 0);
}

// Each service fails to start for a different reason: a disabled start type, a program file that
// does not exist, and an injected error number. The expected exit codes are 34, 2 and 29, which
// are 1058, 2 and 1053 cut to their low byte.
TEST_F(WinSimTest, StartFailures) {
  sim_.RegisterService("Disabled", R"("/bin/sleep" 600)", "disabled");
  sim_.RegisterService("NoProgram", "\"" + machine_.Join("missing.exe") + "\" daemon", "auto");
  sim_.RegisterService("Refuses", R"("/bin/sleep" 600)", "auto");
  // The injected failure names the tool, the verb and the service. Only sc.exe start of "Refuses"
  // is affected.
  sim_.InjectFailure("sc.exe", "start", "Refuses", 1053);
  const struct {
    std::string name;
    int exitCode;
    std::string output;
  } cases[] = {
      {"Disabled", 34,
       "[SC] StartService FAILED 1058:\r\n\r\nThe service cannot be started, either because it is disabled or "
       "because it has no enabled devices associated with it.\r\n\r\n"},
      {"NoProgram", 2, "[SC] StartService FAILED 2:\r\n\r\nThe system cannot find the file specified.\r\n\r\n"},
      {"Refuses", 29,
       "[SC] StartService FAILED 1053:\r\n\r\nThe service did not respond to the start or control request in a "
       "timely fashion.\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sc({"start", c.name}), std::make_pair(c.exitCode, c.output));
    // A failed start must leave no process recorded for the service.
    EXPECT_EQ(sim_.ServicePid(c.name), 0);
  }
}

TEST_F(WinSimTest, InjectedFailureCanBeLimitedToSomeRuns) {
  sim_.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
  // The last argument 1 limits the injected error to one run, as the second start shows. Error 5
  // is below 256, so the exit status equals it.
  sim_.InjectFailure("sc.exe", "start", "Svc", 5, std::nullopt, 1);
  EXPECT_EQ(sc({"start", "Svc"}),
            std::make_pair(5, std::string("[SC] StartService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n")));
  EXPECT_EQ(sc({"start", "Svc"}).first, 0);
  // Another service, or another verb, is not affected by an entry naming one of them.
  sim_.InjectFailure("sc.exe", "query", "Other", 5);
  EXPECT_EQ(sc({"query", "Svc"}).first, 0);
}

// A service held in START_PENDING models one that launches but never reports running. Start and
// query stay pending. A second start is refused with 32 (1056 & 0xff) because the service is not
// stopped, and stop still ends it.
TEST_F(WinSimTest, StartPendingServiceNeverRuns) {
  sim_.RegisterService("OpenDentalAPIService", R"("/bin/sleep" 600)", "auto");
  sim_.SetStartPending("OpenDentalAPIService");
  const auto [code, output] = sc({"start", "OpenDentalAPIService"});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Contains(output, "2  START_PENDING"));
  const std::string query = sc({"query", "OpenDentalAPIService"}).second;
  EXPECT_TRUE(Contains(query, "STATE              : 2  START_PENDING \r\n"));
  EXPECT_FALSE(Contains(query, "RUNNING"));
  EXPECT_EQ(sc({"start", "OpenDentalAPIService"}).first, 32);  // not stopped, so "already running"
  EXPECT_EQ(sc({"stop", "OpenDentalAPIService"}).first, 0);
  EXPECT_TRUE(Contains(sc({"query", "OpenDentalAPIService"}).second, "1  STOPPED"));
}

// Deleting a running service only marks it. It still queries as RUNNING, and create or delete give
// 48 (1072 & 0xff) until the stop ends the process. After that the query gives 36 and the name can
// be created again.
TEST_F(WinSimTest, DeletingARunningServiceWaitsForItToStop) {
  sim_.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
  sim_.StartService("Svc");
  EXPECT_EQ(sc({"delete", "Svc"}).first, 0);
  EXPECT_TRUE(Contains(sc({"query", "Svc"}).second, "4  RUNNING"));
  const std::string marked = "The specified service has been marked for deletion.";
  EXPECT_EQ(sc({"create", "Svc", "binPath=", "x"}),
            std::make_pair(48, "[SC] CreateService FAILED 1072:\r\n\r\n" + marked + "\r\n\r\n"));
  EXPECT_EQ(sc({"delete", "Svc"}).first, 48);
  EXPECT_EQ(sc({"stop", "Svc"}).first, 0);
  EXPECT_EQ(sc({"query", "Svc"}).first, 36);
  EXPECT_EQ(sc({"create", "Svc", "binPath=", "x"}).first, 0);
}

// Each case is malformed for sc in a different way, including the pause verb, which the simulator
// refuses. Every one must give exit status 103 (1639 & 0xff) and a message beginning "[SC] winsim:
// ".
TEST_F(WinSimTest, BadSyntaxIsRefused) {
  const std::vector<std::string> cases[] = {
      {"create", "Svc", "binPath=x"},                      // value joined to its option
      {"create", "Svc", "binPath=", "x", "start="},        // option without value
      {"create", "Svc", "start=", "sometimes", "binPath=", "x"},
      {"create", "Svc", "start=", "auto"},                 // no binPath=
      {"query"},
      {"query", "Svc", "extra"},
      {"pause", "Svc"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(connector::Join(args, " "));
    const auto [code, output] = sc(args);
    EXPECT_EQ(code, 1639 & 0xff);
    EXPECT_TRUE(output.starts_with("[SC] winsim: ")) << output;
  }
  // None of the refused create commands may leave a service behind, not even those with some valid
  // options.
  EXPECT_EQ(sim_.Services().size(), 0u);
}

// ---- the EHR API service -----------------------------------------------------------------------

TEST_F(WinSimTest, EhrApiServiceListensWhileRunning) {
  // The simulated API service reads its port from WINSIM_EHR_API_PORT. A port free right now keeps
  // it from clashing with anything on this host.
  const int port = freeLoopbackPort();
  ScopedEnv portEnv("WINSIM_EHR_API_PORT", std::to_string(port));
  const std::string exe = machine_.Join("Program Files/Open Dental/OpenDentalAPIService.exe");
  // Places a copy of the simulator's tool at a path named like the API service's executable. The
  // tool then acts as that service when started from there.
  WinSim::InstallToolCopy(exe);
  ASSERT_EQ(sc({"create", "OpenDentalAPIService", "binPath=", "\"" + exe + "\"", "start=", "auto", "DisplayName=",
                "OpenDentalAPIService"})
                .first,
            0);
  sim_.StartService("OpenDentalAPIService");
  EXPECT_TRUE(waitUntil([&] { return connector::IsTCPPortListening(port); }));
  const std::string tasks = run("tasklist", {}).second;
  EXPECT_TRUE(Contains(tasks, "OpenDentalAPIService.exe"));

  ASSERT_EQ(sc({"stop", "OpenDentalAPIService"}).first, 0);
  // Checked right after stop with no waiting: the listening socket must be gone once stop returns.
  EXPECT_FALSE(connector::IsTCPPortListening(port));

  // Injected: the service runs but never opens its port.
  sim_.SetEhrApiNoListen(true);
  sim_.StartService("OpenDentalAPIService");
  ASSERT_TRUE(waitUntil([&] { return Contains(sim_.ServiceLog("OpenDentalAPIService"), "without listening"); }));
  EXPECT_TRUE(Contains(sc({"query", "OpenDentalAPIService"}).second, "RUNNING"));
  EXPECT_FALSE(connector::IsTCPPortListening(port));
}

// ---- cloudflared.exe ---------------------------------------------------------------------------

TEST_F(WinSimTest, CloudflaredRegistersItsServiceAndKeepsTheTokenQuiet) {
  // The token is an opaque value. The test only checks where it appears and where it must not
  // appear.
  const std::string token = "eyJhIjoiU0VDUkVUVE9LRU4ifQ==";
  // The install root's copy, as the download leaves it.
  const std::string exe = machine_.Join("ElvoDental Connect/bin/cloudflared.exe");
  // A copy at the install root's bin path, so the service it registers points at that copy.
  WinSim::InstallToolCopy(exe);

  // The tunnel client registers its own service through its install verb, not through sc create.
  const auto [code, output] = run(exe, {"service", "install", token});
  EXPECT_EQ(code, 0) << output;
  EXPECT_FALSE(Contains(output, token));
  EXPECT_TRUE(Contains(output, "INF Agent service for cloudflared installed successfully"));
  auto row = sim_.Service("cloudflared");
  ASSERT_TRUE(row);
  // The registered command line is the quoted executable plus "tunnel run", with no token in it.
  EXPECT_EQ(row->value("binPath", ""), "\"" + exe + "\" tunnel run");
  EXPECT_EQ(row->value("startType", ""), "auto");
  // The token must be absent from the whole service table, not just from the binPath field.
  EXPECT_FALSE(Contains(sim_.Services().dump(), token));
  // The token is kept only in the simulator's state folder, in a file readable by its owner alone
  // (mode 0600).
  const std::string tokenFile = sim_.StateDir() + "/cloudflared-token";
  EXPECT_EQ(*connector::ReadFile(tokenFile), token);
  struct stat st{};
  ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Registered again without removal first: refused, as the real tool does.
  EXPECT_EQ(run(exe, {"service", "install", token}).first, 1);

  // The service runs the tunnel until stopped.
  sim_.StartService("cloudflared");
  const int pid = sim_.ServicePid("cloudflared");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Contains(run("tasklist", {}).second, "cloudflared.exe"));
  ASSERT_TRUE(waitUntil([&] { return Contains(sim_.ServiceLog("cloudflared"), "Starting tunnel"); }));
  EXPECT_FALSE(Contains(sim_.ServiceLog("cloudflared"), token));
  EXPECT_EQ(sc({"stop", "cloudflared"}).first, 0);
  EXPECT_FALSE(processAlive(pid));

  const auto [uninstallCode, uninstallOutput] = run(exe, {"service", "uninstall"});
  EXPECT_EQ(uninstallCode, 0) << uninstallOutput;
  EXPECT_FALSE(sim_.Service("cloudflared"));
  EXPECT_EQ(sc({"query", "cloudflared"}).first, 36);
  // Uninstall removes the stored token file along with the service. A second uninstall then exits
  // with 1, as there is nothing to remove.
  EXPECT_FALSE(connector::FileExists(tokenFile));
  EXPECT_EQ(run(exe, {"service", "uninstall"}).first, 1);
}

TEST_F(WinSimTest, CloudflaredInjectedInstallFailure) {
  // An empty service name applies the failure to the tool's install verb as a whole. The given
  // text becomes the tool's entire output.
  sim_.InjectFailure("cloudflared.exe", "install", "", 1, "failed to install: Access is denied.\n");
  const auto [code, output] = run("cloudflared.exe", {"service", "install", "tok"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "failed to install: Access is denied.\n");
  // The injected failure happens before anything is registered.
  EXPECT_FALSE(sim_.Service("cloudflared"));
}

// ---- tasklist ----------------------------------------------------------------------------------

TEST_F(WinSimTest, TasklistShowsRunningServicesAndExtraProcesses) {
  sim_.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
  sim_.RegisterService("Idle", R"("/usr/bin/idle-service.exe")", "auto");
  sim_.StartService("Svc");
  sim_.SetProcesses({"OpenDental.exe", "OpenDentalEConnector.exe", "AVeryLongProcessImageNameThatIsCut.exe"});
  const auto [code, output] = run("tasklist", {});
  ASSERT_EQ(code, 0);
  // Splitting on '\n' leaves each line ending in '\r'. The first line is empty apart from that
  // '\r'.
  const auto lines = connector::Split(output, '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\r");
  EXPECT_EQ(lines[1], "Image Name                     PID Session Name        Session#    Mem Usage\r");
  EXPECT_EQ(lines[2], "========================= ======== ================ =========== ============\r");
  // Image names are left-aligned in 25 columns, and the PID is right-aligned in 8. "sleep" comes
  // from the service's program path.
  EXPECT_TRUE(Contains(output, fmt::format("sleep                     {:>8} Services                   0",
                                           sim_.ServicePid("Svc"))));
  EXPECT_TRUE(Contains(output, "\r\nOpenDental.exe "));
  EXPECT_TRUE(Contains(output, "\r\nOpenDentalEConnector.exe "));
  // Names are cut to 25 characters: "AVeryLongProcessImageName" is exactly the first 25 of the
  // 38-character name.
  EXPECT_TRUE(Contains(output, "\r\nAVeryLongProcessImageName "));  // cut to the column's 25
  EXPECT_FALSE(Contains(output, "idle-service"));

  // An empty verb and service match tasklist run with no arguments.
  sim_.InjectFailure("tasklist", "", "", 1, "ERROR: Access denied\r\n");
  EXPECT_EQ(run("tasklist", {}), std::make_pair(1, std::string("ERROR: Access denied\r\n")));
}

// ---- powershell, explorer.exe ------------------------------------------------------------------

TEST_F(WinSimTest, PowershellAndExplorerRecordHowTheyWereStarted) {
  // The simulated powershell and explorer only record their arguments and working folder. The test
  // can then check how the program launched them without anything being elevated or opened.
  connector::ProcessOptions options;
  options.workingDir = machine_.path();
  const std::string command = "Start-Process -FilePath '/x/elvoconnect.exe' -ArgumentList '' -Verb RunAs";
  ASSERT_TRUE(connector::RunCaptured("powershell", {"-NoProfile", "-Command", command}, options));
  ASSERT_TRUE(connector::RunCaptured("explorer.exe", {"/x/ElvoDental Connect"}));

  const auto ps = sim_.Invocations("powershell");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].args, (std::vector<std::string>{"-NoProfile", "-Command", command}));
  EXPECT_EQ(ps[0].cwd, machine_.path());
  const auto ex = sim_.Invocations("explorer.exe");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].args, std::vector<std::string>{"/x/ElvoDental Connect"});
}

TEST_F(WinSimTest, ToolsRefuseToRunWithoutAStateFolder) {
  // With WINSIM_STATE empty, each tool must refuse before acting. The same arguments are passed to
  // every tool just to have something to refuse.
  ScopedEnv state("WINSIM_STATE", "");
  for (const std::string tool : {"sc.exe", "tasklist", "cmd.exe", "cloudflared.exe", "powershell"}) {
    SCOPED_TRACE(tool);
    const auto [code, output] = run(tool, {"query", "x"});
    EXPECT_NE(code, 0);
    EXPECT_TRUE(Contains(output, "WINSIM_STATE is not set")) << output;
  }
}

// The simulator's destructor must end the processes of services it started. Otherwise a long sleep
// would outlive the test run. Five seconds covers the time for the process to be reaped.
TEST(WinSimFixture, EndsServiceProcessesWhenTheTestEnds) {
  int pid = 0;
  {
    WinSim sim;
    sim.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
    sim.StartService("Svc");
    pid = sim.ServicePid("Svc");
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, std::chrono::seconds(5)));
}

TEST_F(WinSimTest, StopAllRefusesStartsAskedForByTheServicesItEnds) {
  // A service that, told to stop, asks for another service to start: as a daemon whose watchdog
  // restarts the tunnel client at the moment the machine goes down.
  const std::string program = machine_.Join("restarter.sh");
  // The ready file shows the script's TERM trap is in place. Without waiting for it, StopAll could
  // end the process before the trap could ask for the start.
  const std::string ready = machine_.Join("ready");
  const std::string answer = machine_.Join("answer.txt");
  ASSERT_TRUE(connector::WriteFile(program,
                                   "#!/bin/sh\ntrap 'sc.exe start Other > \"$ELVO_ANSWER\" 2>&1; exit 0' TERM\n"
                                   ": > \"$ELVO_READY\"\nwhile :; do sleep 0.05; done\n",
                                   0755));
  ScopedEnv readyEnv("ELVO_READY", ready);
  ScopedEnv answerEnv("ELVO_ANSWER", answer);
  sim_.RegisterService("Other", R"("/bin/sleep" 600)", "auto");
  sim_.RegisterService("Restarter", "\"" + program + "\"", "auto");
  sim_.StartService("Restarter");
  const int pid = sim_.ServicePid("Restarter");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntil([&] { return connector::FileExists(ready); }));

  // StopAll puts the machine into shutdown. A start asked for by a service while it is being
  // stopped is refused with 1115, and the answer file records sc's output from inside the trap.
  sim_.StopAll();
  EXPECT_FALSE(processAlive(pid));
  ASSERT_TRUE(connector::FileExists(answer)) << "the service asked for the start while it stopped";
  EXPECT_EQ(*connector::ReadFile(answer),
            "[SC] StartService FAILED 1115:\r\n\r\nA system shutdown is in progress.\r\n\r\n");
  EXPECT_EQ(sim_.ServicePid("Other"), 0);
  // The shutdown state lasts after StopAll. A later start still gets 91, which is 1115 & 0xff.
  EXPECT_EQ(sc({"start", "Other"}).first, 1115 & 0xFF);  // an exit status keeps the low byte here
}

// ---- cmd.exe and the update script -----------------------------------------------------------

// An update script of the daemon's first form, for these three files: stop, pause, swap, start.
// It ends on one line that deletes the script and exits, as cmd reads no further line once the
// file is gone.
std::string updateScript(const std::string& managed, const std::string& staged, const std::string& backup) {
  // Uses Windows line ends for the script. The last line deletes the file and exits on the same
  // line, so cmd never needs to read a line after the file is gone.
  const std::vector<std::string> lines = {
      "@echo off",
      "setlocal",
      "sc.exe stop ElvoDentalConnect >nul 2>&1",
      "timeout /t 2 /nobreak >nul",
      fmt::format("if exist \"{}\" del /f /q \"{}\" >nul 2>&1", backup, backup),
      ":waitswap",
      fmt::format("if exist \"{}\" move /Y \"{}\" \"{}\" >nul 2>&1", managed, managed, backup),
      fmt::format("move /Y \"{}\" \"{}\" >nul 2>&1", staged, managed),
      "if errorlevel 1 (",
      "  timeout /t 1 /nobreak >nul",
      fmt::format("  if exist \"{}\" goto waitswap", staged),
      "  exit /b 1",
      ")",
      "sc.exe start ElvoDentalConnect >nul 2>&1",
      "del /f /q \"%~f0\" >nul 2>&1 & exit /b 0",
  };
  // Lines are joined with "\r\n" and no final line end, as the daemon writes them.
  return connector::Join(lines, "\r\n");
}

class UpdateScriptTest : public WinSimTest {
 protected:
  // The managed, staged and backup files each get distinct contents. This lets each test see which
  // release ended up under which name after the script ran.
  void SetUp() override {
    bin_ = machine_.Join("ElvoDental Connect/bin");
    ASSERT_TRUE(connector::MkdirAll(bin_));
    managed_ = bin_ + "/elvoconnect.exe";
    staged_ = bin_ + "/elvoconnect-update.exe";
    backup_ = bin_ + "/elvoconnect-old.exe";
    script_ = bin_ + "/apply-update.cmd";
    ASSERT_TRUE(connector::WriteFile(managed_, program("current"), 0755));
    ASSERT_TRUE(connector::WriteFile(staged_, program("new"), 0755));
    ASSERT_TRUE(connector::WriteFile(backup_, program("older"), 0755));
    ASSERT_TRUE(connector::WriteFile(script_, updateScript(managed_, staged_, backup_), 0700));
    // The daemon's service runs the managed executable. The script's first step must stop this
    // service before the file can be replaced.
    ASSERT_EQ(sc({"create", "ElvoDentalConnect", "binPath=", "\"" + managed_ + "\" daemon", "start=", "auto"}).first,
              0);
    sim_.StartService("ElvoDentalConnect");
    oldPid_ = sim_.ServicePid("ElvoDentalConnect");
    ASSERT_GT(oldPid_, 0);
  }

  // A stand-in for a release of the daemon: says which one it is and runs until stopped.
  static std::string program(const std::string& version) {
    // The version is written only as a comment line in the script. Comparing file contents then
    // identifies the release, while the process itself just sleeps.
    return "#!/bin/sh\n# " + version + "\nexec sleep 600\n";
  }

  // Starts the script the way the daemon does: detached, in the script's folder.
  void launch() {
    // The empty string after "start" is the window title argument, which "start" needs before a
    // quoted path. /B keeps the script out of a new window. The working folder is the script's own
    // folder.
    connector::ProcessOptions options;
    options.workingDir = bin_;
    ASSERT_TRUE(connector::StartDetached("cmd.exe", {"/C", "start", "", "/B", script_}, options));
  }

  std::string bin_, managed_, staged_, backup_, script_;
  int oldPid_ = 0;
};

TEST_F(UpdateScriptTest, SwapsTheExecutableAndRestartsTheService) {
  launch();
  // WaitForScript returns the simulator's record of the finished script, with an "error" text and
  // an "exitCode". A missing result means the script never ended within the wait.
  auto result = sim_.WaitForScript();
  ASSERT_TRUE(result) << "the script did not finish";
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 0);

  EXPECT_EQ(*connector::ReadFile(managed_), program("new"));
  EXPECT_EQ(*connector::ReadFile(backup_), program("current"));
  EXPECT_FALSE(connector::FileExists(staged_));
  // The script removes itself only on the success path, through its last line.
  EXPECT_FALSE(connector::FileExists(script_));  // it deleted itself
  EXPECT_FALSE(processAlive(oldPid_));
  const int newPid = sim_.ServicePid("ElvoDentalConnect");
  EXPECT_GT(newPid, 0);
  // A new pid shows the service was started again after the swap, not left running from before.
  EXPECT_NE(newPid, oldPid_);

  const auto starts = sim_.Invocations("cmd.exe");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/C", "start", "", "/B", script_}));
  EXPECT_EQ(starts[0].cwd, bin_);
}

TEST_F(UpdateScriptTest, VanishedStagedFileEndsWithoutRestarting) {
  // With the staged file gone, the script still moves the managed file to the backup name. Then
  // "move staged" fails, and since the staged file no longer exists the script takes "exit /b 1"
  // without retrying.
  ASSERT_TRUE(connector::RemoveFile(staged_));
  launch();
  auto result = sim_.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("error", "?"), "");
  EXPECT_EQ(result->value("exitCode", -1), 1);
  // The service stays stopped and the previous executable stays under the backup name.
  EXPECT_EQ(sim_.ServicePid("ElvoDentalConnect"), 0);
  EXPECT_FALSE(connector::FileExists(managed_));
  EXPECT_EQ(*connector::ReadFile(backup_), program("current"));
  // The script exits before its deleting last line, so the script file remains.
  EXPECT_TRUE(connector::FileExists(script_));
}

TEST_F(UpdateScriptTest, RetriesWhileTheExecutableIsLocked) {
  // The locked managed file makes both moves in the swap fail. The script loops through waitswap
  // for as long as the staged file exists.
  sim_.LockFile(managed_);
  launch();
  // The service is stopped first; from then on the swap keeps failing on the locked file.
  ASSERT_TRUE(waitUntil([&] { return !processAlive(oldPid_); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several rounds of 10 ms
  // No result recorded yet means the script is still looping. The staged file is untouched because
  // its move has not yet succeeded.
  EXPECT_TRUE(sim_.ScriptResults().empty());
  EXPECT_EQ(*connector::ReadFile(staged_), program("new"));

  // Releasing the lock lets the next round of the loop complete the swap and restart the service.
  sim_.UnlockAll();
  auto result = sim_.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("exitCode", -1), 0);
  EXPECT_EQ(*connector::ReadFile(managed_), program("new"));
  EXPECT_GT(sim_.ServicePid("ElvoDentalConnect"), 0);
}

TEST_F(UpdateScriptTest, StagedFileRemovedWhileWaiting) {
  sim_.LockFile(managed_);
  launch();
  ASSERT_TRUE(waitUntil([&] { return !processAlive(oldPid_); }));
  // Removing the staged file during the locked loop turns the next "if exist … goto waitswap"
  // false. The script then ends with 1 and leaves the service stopped.
  ASSERT_TRUE(connector::RemoveFile(staged_));
  auto result = sim_.WaitForScript();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("exitCode", -1), 1);
  EXPECT_EQ(*connector::ReadFile(managed_), program("current"));  // never moved: it was locked
  EXPECT_EQ(sim_.ServicePid("ElvoDentalConnect"), 0);
}

// What the swap script relies on beyond plain commands: variables and counting loops, number
// comparisons, a pipe into findstr and its error level, output into a file, commands joined by
// "&", and the end of a script that deleted itself before its last line.
TEST_F(WinSimTest, BatchConstructs) {
  const std::string out = machine_.Join("out.txt");
  const std::string copied = machine_.Join("copied.txt");
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int exitCode;
    std::string error;
    std::string outFile;  // expected content of out.txt ("" = not written)
  } cases[] = {
      {"counting loop",
       {"@echo off", "set /a n=0", ":loop", "set /a n+=1", "if %n% LSS 5 goto loop", "exit /b %n%"}, 5, "", ""},
      {"comparisons", {"if 10 GEQ 9 (", "  exit /b 1", ")", "exit /b 2"}, 1, "", ""},
      {"text set and %ERRORLEVEL%",
       {"set rc=7", "ping -n 1 127.0.0.1 >nul", "exit /b %rc%%ERRORLEVEL%"}, 70, "", ""},
      {"findstr finds",
       {"sc.exe create S binPath= x >nul", "sc.exe query S | findstr /L /C:\"STOPPED\" >nul", "exit /b %ERRORLEVEL%"},
       0, "", ""},
      {"findstr misses",
       {"sc.exe query Missing | findstr /L /C:\"STOPPED\" >nul", "exit /b %ERRORLEVEL%"}, 1, "", ""},
      // The system's tools by their full path, in the folder %SystemRoot% names (as Windows has it
      // set even where this host does not); a program of that name anywhere else is not one of them.
      {"the system's tools by full path",
       {R"(%SystemRoot%\System32\sc.exe create T binPath= x >nul)",
        R"(%SystemRoot%\System32\sc.exe query T | %SystemRoot%\System32\findstr.exe /L /C:"STOPPED" >nul)",
        R"(%SystemRoot%\System32\ping.exe -n 1 127.0.0.1 >nul & exit /b %ERRORLEVEL%)"},
       0, "", ""},
      {"a tool of the same name elsewhere",
       {R"(C:\Users\Public\sc.exe query T >nul)", "exit /b 0"}, 9009,
       R"(line 1: unsupported command (a program outside C:\Windows\System32): C:\Users\Public\sc.exe query T >nul)", ""},
      {"output into a file", {">\"" + out + "\" echo health-check", "exit /b 0"}, 0, "", "health-check\r\n"},
      {"copy keeps the source",
       {">\"" + out + "\" echo x", "copy /Y \"" + out + "\" \"" + copied + "\" >nul 2>&1", "exit /b %ERRORLEVEL%"},
       0, "", "x\r\n"},
      {"copy of a missing file", {"copy /Y \"" + machine_.Join("none") + "\" \"" + copied + "\" >nul", "exit /b %ERRORLEVEL%"},
       1, "", ""},
      {"self-delete then exit on one line", {"set rc=3", "del /f /q \"%~f0\" >nul 2>&1 & exit /b %rc%"}, 3, "", ""},
      {"exit without /b ends with its code", {"set rc=4", "del /f /q \"%~f0\" >nul 2>&1 & exit %rc%", "exit /b 0"}, 4, "", ""},
      {"self-delete, exit on the next line", {"del /f /q \"%~f0\" >nul 2>&1", "exit /b 0"}, 1,
       "The batch file cannot be found.", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)connector::RemoveFile(out);
    const std::string script = machine_.Join(fmt::format("case{}.cmd", n++));
    ASSERT_TRUE(connector::WriteFile(script, connector::Join(c.lines, "\r\n"), 0700));
    // The count before the run lets the test assert exactly one new result, so it never reads a
    // previous case's record.
    const auto before = sim_.ScriptResults().size();
    (void)run("cmd.exe", {"/C", script});
    const auto results = sim_.ScriptResults();
    ASSERT_EQ(results.size(), before + 1);
    EXPECT_EQ(results.back().value("exitCode", -1), c.exitCode);
    EXPECT_EQ(results.back().value("error", "?"), c.error);
    if (!c.outFile.empty()) {
      EXPECT_EQ(*connector::ReadFile(out), c.outFile);
    }
  }
  // The copy made by "copy keeps the source" is still "x\r\n" at the end. The later copy of a
  // missing file failed without overwriting it.
  EXPECT_EQ(*connector::ReadFile(copied), "x\r\n");
}

// sc stop of a service that takes its time to end: the real tool returns at once with the service
// STOP_PENDING; query says so until the process has gone, then STOPPED; a start meanwhile is
// refused as "already running". The service's stop handler waits for the test to let it end, so
// that the checks in between never race a clock.
TEST_F(WinSimTest, AsyncStopIsPendingUntilTheProcessEnds) {
  // The script's TERM trap waits until the release file exists. Its main body runs "sleep 600 &"
  // and then "wait", because sh runs a trap only once the current foreground command returns, and
  // wait returns when the signal arrives.
  const std::string prog = machine_.Join("slow.sh");
  const std::string ready = machine_.Join("slow.ready");
  const std::string release = machine_.Join("slow.release");
  ASSERT_TRUE(connector::WriteFile(prog,
                                   "#!/bin/sh\ntrap 'while [ ! -e \"" + release +
                                       "\" ]; do sleep 0.01; done; exit 0' TERM\ntouch \"" + ready +
                                       "\"\nsleep 600 &\nwait\n",
                                   0755));
  ASSERT_EQ(sc({"create", "Slow", "binPath=", prog}).first, 0);
  // With async stop, sc stop returns at once with STOP_PENDING instead of waiting for the process
  // to end.
  sim_.SetAsyncStop("Slow");
  sim_.StartService("Slow");
  const int pid = sim_.ServicePid("Slow");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntil([&] { return connector::FileExists(ready); })) << "its stop handler is in place";

  const auto [code, output] = sc({"stop", "Slow"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.find("STOP_PENDING"), std::string::npos) << output;
  EXPECT_NE(sc({"query", "Slow"}).second.find("3  STOP_PENDING"), std::string::npos);
  EXPECT_NE(sc({"start", "Slow"}).second.find("FAILED 1056"), std::string::npos);
  // A second stop while stopping is refused with 1061, as is a start with 1056.
  EXPECT_NE(sc({"stop", "Slow"}).second.find("FAILED 1061"), std::string::npos);
  EXPECT_TRUE(processAlive(pid));

  // Creating the release file lets the trap exit. After that, query must report STOPPED only once
  // the process has gone.
  ASSERT_TRUE(connector::WriteFile(release, "", 0644));
  ASSERT_TRUE(waitUntil([&] { return !processAlive(pid); }));
  EXPECT_TRUE(waitUntil([&] { return sc({"query", "Slow"}).second.find("1  STOPPED") != std::string::npos; }));
}

// A held stop: the service keeps running, STOP_PENDING, for as long as the test holds it (a daemon
// whose workers take their time). Deleted meanwhile, it stays registered and marked for deletion
// until its process has ended, as on Windows.
TEST_F(WinSimTest, HeldStopLastsUntilReleasedAndADeletedServiceLingersMeanwhile) {
  sim_.RegisterService("Held", R"("/bin/sleep" 600)", "auto");
  // HoldStop keeps the process alive in STOP_PENDING until ReleaseStop. Unlike the async stop
  // above, no script cooperation is needed.
  sim_.HoldStop("Held");
  sim_.StartService("Held");
  const int pid = sim_.ServicePid("Held");
  ASSERT_GT(pid, 0);

  const std::string marked = "The specified service has been marked for deletion.";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string outputHas;
  } steps[] = {
      {{"stop", "Held"}, 0, "3  STOP_PENDING"},
      {{"query", "Held"}, 0, "3  STOP_PENDING"},
      {{"start", "Held"}, 1056 & 0xff, "FAILED 1056"},
      {{"stop", "Held"}, 1061 & 0xff, "FAILED 1061"},
      {{"delete", "Held"}, 0, "DeleteService SUCCESS"},
      {{"query", "Held"}, 0, "3  STOP_PENDING"},
      {{"create", "Held", "binPath=", "x"}, 1072 & 0xff, "[SC] CreateService FAILED 1072:\r\n\r\n" + marked},
      {{"delete", "Held"}, 1072 & 0xff, "FAILED 1072"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(connector::Join(step.args, " "));
    const auto [code, output] = sc(step.args);
    EXPECT_EQ(code, step.exitCode) << output;
    EXPECT_TRUE(Contains(output, step.outputHas)) << output;
  }
  EXPECT_TRUE(processAlive(pid)) << "the service runs until it is let go";

  sim_.ReleaseStop("Held");
  ASSERT_TRUE(waitUntil([&] { return !processAlive(pid); }));
  // Once the held process ends, the deleted service disappears. The query then gives 36, which is
  // 1060 & 0xff, and the name can be created afresh.
  ASSERT_TRUE(waitUntil([&] { return sc({"query", "Held"}).first == (1060 & 0xff); })) << "gone with its process";
  EXPECT_EQ(sc({"create", "Held", "binPath=", "x"}).first, 0);
}

// The Services window holds every service it shows: a service deleted while it is open stays
// registered, stopped and marked for deletion, until the window is closed.
TEST_F(WinSimTest, DeletedServiceStaysMarkedWhileAProgramHoldsItOpen) {
  sim_.RegisterService("Svc", R"("/bin/sleep" 600)", "auto");
  // HoldServiceOpen models an open handle on the service. Delete succeeds but only marks it, so
  // start, delete and create each give 48 (1072 & 0xff) until CloseServiceHandles.
  sim_.HoldServiceOpen("Svc");
  EXPECT_EQ(sc({"delete", "Svc"}).first, 0);
  EXPECT_TRUE(Contains(sc({"query", "Svc"}).second, "1  STOPPED"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"start", "Svc"},
                                              std::vector<std::string>{"delete", "Svc"},
                                              std::vector<std::string>{"create", "Svc", "binPath=", "x"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(sc(args).first, 1072 & 0xff);
  }
  sim_.CloseServiceHandles();
  EXPECT_EQ(sc({"query", "Svc"}).first, 1060 & 0xff);
  EXPECT_EQ(sc({"create", "Svc", "binPath=", "x"}).first, 0);
}

// sc.exe on a German Windows: translated words and labels, the same exit codes and state names.
TEST_F(WinSimTest, GermanOutputKeepsTheErrorNumbersAsExitCodes) {
  // With the German setting, words and labels change: FEHLER, ERFOLG, STATUS, STARTTYP. Error
  // numbers, exit codes and state names such as STOPPED or DEMAND_START stay as in English.
  sim_.SetLanguage("de");
  const std::string missing = "Der angegebene Dienst ist kein installierter Dienst.";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string output;  // the whole output, or (prefixed with "~") a part of it
  } steps[] = {
      {{"query", "Svc"}, 36, "[SC] EnumQueryServicesStatus:OpenService FEHLER 1060:\r\n\r\n" + missing + "\r\n\r\n"},
      {{"stop", "Svc"}, 36, "[SC] OpenService FEHLER 1060:\r\n\r\n" + missing + "\r\n\r\n"},
      {{"create", "Svc", "binPath=", R"("/bin/sleep" 600)"}, 0, "[SC] CreateService ERFOLG\r\n"},
      {{"query", "Svc"}, 0, "~        STATUS             : 1  STOPPED \r\n"},
      {{"qc", "Svc"}, 0, "~        STARTTYP           : 3   DEMAND_START\r\n"},
      {{"stop", "Svc"}, 38, "[SC] ControlService FEHLER 1062:\r\n\r\nDer Dienst wurde nicht gestartet.\r\n\r\n"},
      {{"start", "Svc"}, 0, "~        STATUS             : 2  START_PENDING \r\n"},
      {{"query", "Svc"}, 0, "~        STATUS             : 4  RUNNING \r\n"},
      {{"start", "Svc"}, 32,
       "[SC] StartService FEHLER 1056:\r\n\r\nEine Instanz des Dienstes wird bereits ausgef\u00fchrt.\r\n\r\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(connector::Join(step.args, " "));
    const auto [code, output] = sc(step.args);
    EXPECT_EQ(code, step.exitCode) << output;
    // A leading "~" marks expected text that only has to appear somewhere in the output. Any other
    // expected text must match the output whole.
    if (step.output.starts_with("~")) {
      EXPECT_TRUE(Contains(output, step.output.substr(1))) << output;
    } else {
      EXPECT_EQ(output, step.output);
    }
    // The English word "FAILED" must appear in none of the outputs, so a half-translated message
    // is caught.
    EXPECT_FALSE(Contains(output, "FAILED")) << output;
  }
}

// The holds of this machine, as the connector's file layer meets them: a scanner's hold on a fresh
// file refuses its rename until the first try has been made; a running program's file may be
// renamed but not deleted or replaced until the program has ended.
TEST_F(WinSimTest, FileLayerMeetsTheScannerAndRunningPrograms) {
  const std::string fresh = machine_.Join("bin/elvoconnect.exe.tmp");
  const std::string target = machine_.Join("bin/elvoconnect.exe");
  ASSERT_TRUE(connector::MkdirAll(machine_.Join("bin")));
  // ScanHold creates the file at once, with mode 0755, before the program writes to it. The first
  // rename onto the target is then refused as busy. The hold is released after that first try, so
  // a retry loop succeeds.
  sim_.ScanHold(fresh);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0) << "the hold covers the write to come";
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(connector::WriteFile(fresh, "new program", 0755));
  auto first = connector::RenameFile(fresh, target);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "rename " + fresh + " " + target + ": device or resource busy");
  // Retries until the hold is gone. A rename that never succeeds within waitUntil's limit fails
  // the test.
  EXPECT_TRUE(waitUntil([&] { return bool(connector::RenameFile(fresh, target)); })) << "let go after that try";
  EXPECT_EQ(*connector::ReadFile(target), "new program");

  // A program that runs as a service.
  const std::string program = machine_.Join("Program Files/svc.sh");
  ASSERT_TRUE(connector::MkdirAll(connector::ParentDir(program)));
  ASSERT_TRUE(connector::WriteFile(program, "#!/bin/sh\nexec sleep 600\n", 0755));
  sim_.RegisterService("Svc", "\"" + program + "\"", "auto");
  sim_.StartService("Svc");
  ASSERT_GT(sim_.ServicePid("Svc"), 0);
  // While the service runs its program, removing, replacing or deleting the folder fails with
  // "text file busy". Renaming the program itself is allowed. After stop, the whole folder can be
  // removed.
  auto removed = connector::RemoveFile(program);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "remove " + program + ": text file busy");
  EXPECT_FALSE(connector::RenameFile(target, program)) << "replacing it is refused";
  auto folder = connector::RemoveAll(connector::ParentDir(program));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "remove " + connector::ParentDir(program) + ": text file busy");
  ASSERT_TRUE(connector::RenameFile(program, program + ".old")) << "renaming it is allowed";
  ASSERT_EQ(sc({"stop", "Svc"}).first, 0);
  EXPECT_TRUE(connector::RemoveAll(connector::ParentDir(program)));
}

TEST_F(WinSimTest, ScriptWithAnUnknownCommandStopsWithARecordedError) {
  const std::string script = machine_.Join("bad.cmd");
  ASSERT_TRUE(connector::WriteFile(script, "@echo off\r\nsetlocal\r\nxcopy a b >nul\r\nexit /b 0", 0700));
  const auto [code, output] = run("cmd.exe", {"/C", script});
  // The run's exit status is 49, the low byte of 9009. The script record keeps the full 9009.
  EXPECT_EQ(code, 9009 & 0xff);
  const auto results = sim_.ScriptResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("exitCode", -1), 9009);
  EXPECT_EQ(results[0].value("error", ""), "line 3: unsupported command: xcopy a b >nul");
}

}  // namespace
