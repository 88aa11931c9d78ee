#include "internal/connector/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>
#include <atomic>

#include <gtest/gtest.h>

#include "internal/connector/timing.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "daemon-test-token-4711";

AgentConfig writeConfig(const std::string& root, int port) {
  AgentConfig cfg;
  cfg.OrganizationID = "org_d";
  cfg.APIBase = "http://127.0.0.1:9";
  cfg.ManagementToken = kToken;
  cfg.ManagementPort = port;
  if (!SaveAgentConfig(root, &cfg)) throw std::runtime_error("save");
  return cfg;
}

std::string logOf(const std::string& root) {
  return testsupport::ReadWholeFile(root + "/logs/elvoconnect-daemon.log");
}

bool waitForHealth(int port) {
  for (int i = 0; i < 1000; ++i) {
    const auto res = testsupport::RawHttpExchange(
        port, "GET /mgmt/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                  "\r\nConnection: close\r\n\r\n",
        1s);
    if (res.status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A POST whose body is still arriving: the management server is busy until it is finished.
class SlowRequest {
 public:
  explicit SlowRequest(int port) : conn_(port) {
    (void)conn_.Send("POST /mgmt/config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                     "\r\nContent-Length: 25\r\n\r\n{\"imagesRoot\":");
  }
  void Finish() { (void)conn_.Send("\"D:\\\\Slow\"}"); (void)conn_.ReadResponse(5s); }

 private:
  testsupport::RawConnection conn_;
};

TEST(APIBaseFlag, ReplacesTheFileValueUnlessBlank) {
  const struct {
    std::string flag;
    std::string expected;
  } cases[] = {
      {"https://cloud.example", "https://cloud.example"},
      {"https://cloud.example//", "https://cloud.example"},
      {"https://cloud.example/api/", "https://cloud.example/api"},
      {"https://cloud.example/ ", "https://cloud.example/ "},  // white space is not trimmed
      {" https://cloud.example", " https://cloud.example"},
      {"", "https://from.file"},
      {"   ", "https://from.file"},
      {"\t\n", "https://from.file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.flag + "]");
    AgentConfig cfg;
    cfg.APIBase = "https://from.file";
    applyAPIBaseFlag(cfg, c.flag);
    EXPECT_EQ(cfg.APIBase, c.expected);
  }
}

TEST(RunDaemonCommand, ConfigurationErrorsComeBackUnchanged) {
  testsupport::TempDir dir;
  Status st = RunDaemonCommand(dir.path(), "https://x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir.path() + "/config/agent.json: no such file or directory");

  fs::create_directories(dir.path() + "/config");
  std::ofstream(dir.path() + "/config/agent.json") << R"({"organizationId":"o","apiBase":"a"})";
  st = RunDaemonCommand(dir.path(), "https://x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent config is missing managementToken");
  EXPECT_FALSE(fs::exists(dir.path() + "/logs"));  // nothing started
}

TEST(DaemonRun, StopsOnTheSignalAndRecordsStartAndStop) {
  testsupport::TempDir dir;
  const int port = testsupport::FreeLoopbackPort();
  const AgentConfig cfg = writeConfig(dir.path(), port);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return runDaemonContext(stop.get_token(), cfg); });
  ASSERT_TRUE(waitForHealth(port));
  stop.request_stop();
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  const Status st = run.get();
  EXPECT_TRUE(st) << st.error().message();
  const std::string log = logOf(dir.path());
  const size_t started = log.find("[INFO] ElvoDental Connect daemon started\n");
  const size_t stopped = log.find("[INFO] ElvoDental Connect daemon stopped\n");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, stopped);
  EXPECT_FALSE(testsupport::RawConnection(port).ok());  // the management port is closed
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

// A taken management port no longer ends the run (which would run into the service manager's
// restart limit while the squatter gets the cloud's requests): the run names the holder, waits for
// the port, and tells whoever asked once it listens.
TEST(DaemonRun, ManagementPortTakenIsWaitedFor) {
  Timing fast = timing();
  fast.managementBindRetry = 10ms;
  fast.managementBindRetryMax = 40ms;
  ScopedTiming scoped(fast);
  testsupport::TempDir dir;
  const int port = testsupport::FreeLoopbackPort();
  auto taken = std::make_unique<testsupport::PortHolder>(port);
  ASSERT_TRUE(taken->ok());
  const AgentConfig cfg = writeConfig(dir.path(), port);
  std::stop_source stop;
  std::atomic<bool> listening{false};
  auto run = std::async(std::launch::async, [&] {
    return runDaemonContext(stop.get_token(), cfg, [&] { listening = true; });
  });
  const std::string listenError = fmt::format(
      "[ERROR] listen on management port {}: bind 127.0.0.1:{}: address already in use; the port is held by ", port,
      port);
  auto logHas = [&](const std::string& text) { return logOf(dir.path()).find(text) != std::string::npos; };
  EXPECT_TRUE(testsupport::Eventually([&] { return logHas(listenError); })) << logOf(dir.path());
  EXPECT_TRUE(logHas(fmt::format("(PID {}); trying again until it is free\n", ::getpid()))) << logOf(dir.path());
  EXPECT_FALSE(listening);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the run ended on a taken port";

  taken.reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return listening.load(); }));
  EXPECT_TRUE(logHas(fmt::format("[INFO] listening on management port {} now that it is free\n", port)));
  stop.request_stop();
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(logHas("[INFO] ElvoDental Connect daemon stopped\n"));
}

TEST(DaemonRun, LogThatCannotBeOpenedStartsNothing) {
  testsupport::TempDir dir;
  const int port = testsupport::FreeLoopbackPort();
  AgentConfig cfg = writeConfig(dir.path(), port);
  // The folder the install root should be in is a file: no folder, so no log, can be made there.
  std::ofstream(dir.path() + "/not-a-folder") << "a file where a folder belongs";
  cfg.InstallRoot = dir.path() + "/not-a-folder/root";
  std::stop_source stop;
  const Status st = runDaemonContext(stop.get_token(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir.path() + "/not-a-folder: not a directory");
  testsupport::PortHolder free(port);
  EXPECT_TRUE(free.ok());
}

// A tree changed since the install (here a program of another user's in bin, as an earlier build
// or an unelevated user may have left it): the daemon moves it aside before any worker runs, and
// says so.
TEST(DaemonRun, TheInstallTreeIsMadeSafeAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  testsupport::TempDir dir;
  const int port = testsupport::FreeLoopbackPort();
  const AgentConfig cfg = writeConfig(dir.path(), port);
  const std::string planted = dir.path() + "/bin/cloudflared.exe";
  fs::create_directories(dir.path() + "/bin");
  std::ofstream(planted) << "#!/bin/sh\n";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return runDaemonContext(stop.get_token(), cfg); });
  ASSERT_TRUE(waitForHealth(port));
  stop.request_stop();
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_FALSE(fs::exists(planted));
  const std::string log = logOf(dir.path());
  const size_t moved = log.find("[WARN] " + planted + " in the install folder was not safe to keep (it is owned by uid 65534)");
  const size_t started = log.find("[INFO] ElvoDental Connect daemon started\n");
  ASSERT_NE(moved, std::string::npos) << log;
  EXPECT_LT(moved, started);
}

TEST(DaemonRun, ShutdownPastTheLimitIsReported) {
  Timing fast = timing();
  fast.managementShutdown = 300ms;
  ScopedTiming scoped(fast);
  testsupport::TempDir dir;
  const int port = testsupport::FreeLoopbackPort();
  const AgentConfig cfg = writeConfig(dir.path(), port);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return runDaemonContext(stop.get_token(), cfg); });
  ASSERT_TRUE(waitForHealth(port));
  SlowRequest slow(port);
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  // The run ends once the request it gave up on has ended.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
  slow.Finish();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const Status st = run.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shutdown management server: requests still running after 300 ms");
  EXPECT_EQ(logOf(dir.path()).find("daemon stopped"), std::string::npos);
}

// The test process itself receives the signals; the handlers must be there until the run has
// returned, and gone afterwards.
TEST(DaemonForeground, TerminationAndInterruptStopTheRunOnce) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    testsupport::TempDir dir;
    const int port = testsupport::FreeLoopbackPort();
    const AgentConfig cfg = writeConfig(dir.path(), port);
    auto run = std::async(std::launch::async, [&] { return RunDaemonForeground(cfg); });
    ASSERT_TRUE(waitForHealth(port));

    // A request in flight keeps the run in its orderly stop while the second signal arrives.
    SlowRequest slow(port);
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), sig);
    std::this_thread::sleep_for(200ms);
    ::kill(::getpid(), sig);  // changes nothing
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
    slow.Finish();
    ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
    const Status st = run.get();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_NE(logOf(dir.path()).find("[INFO] ElvoDental Connect daemon stopped\n"), std::string::npos);

    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(DaemonForeground, TheDispatcherTurnsAwayEveryProcessOnThisHost) {
  AgentConfig cfg;
  auto ran = runServiceDispatcher(cfg);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace connector
