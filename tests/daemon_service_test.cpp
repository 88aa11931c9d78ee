#include "internal/connector/daemon_service.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connector/timing.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

const ServiceStatus kStartPending{ServiceState::StartPending, 0, 0, 0};
const ServiceStatus kRunning{ServiceState::Running, 5, 0, 0};
const ServiceStatus kStopPending{ServiceState::StopPending, 0, 0, 0};

// What Execute reported, in order.
class Reports {
 public:
  ServiceStatusFunc func() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lock(mu_);
      list_.push_back(s);
    };
  }
  std::vector<ServiceStatus> list() {
    std::lock_guard lock(mu_);
    return list_;
  }
  bool waitFor(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (list().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceStatus> list_;
};

// A run that lasts until it is stopped (then returns `onStop`) or until the test ends it.
struct FakeRun {
  Status onStop;
  std::promise<Status> selfEnd;
  std::shared_future<Status> ended = selfEnd.get_future().share();
  std::stop_token seen;
  std::mutex mu;

  ServiceRunFunc func() {
    return [this](std::stop_token stop) -> Status {
      {
        std::lock_guard lock(mu);
        seen = stop;
      }
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!stop.stop_requested()) {
        if (ended.wait_for(5ms) == std::future_status::ready) return ended.get();
        cv.wait_for(lock, stop, 5ms, [] { return false; });
      }
      return onStop;
    };
  }
  bool stopFired() {
    std::lock_guard lock(mu);
    return seen.stop_requested();
  }
};

TEST(ServiceExecute, StopAndShutdownRequestsEndWithCodeZero) {
  const struct {
    const char* name;
    uint32_t control;
    Status runResult;  // what the stopped run returns: dropped either way
  } cases[] = {
      {"stop", ServiceControl::Stop, Ok()},
      {"shutdown", ServiceControl::Shutdown, Ok()},
      {"stop, run fails while stopping", ServiceControl::Stop, Fail("shutdown management server: late")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceInbox inbox;
    Reports reports;
    FakeRun run;
    run.onStop = c.runResult;
    auto exec = std::async(std::launch::async, [&] { return executeService(inbox, reports.func(), run.func()); });
    ASSERT_TRUE(reports.waitFor(2));
    inbox.PushRequest({c.control, kRunning});
    ASSERT_EQ(exec.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(exec.get(), (ServiceExit{false, 0}));
    EXPECT_EQ(reports.list(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));
    EXPECT_TRUE(run.stopFired());
  }
}

TEST(ServiceExecute, InterrogateReportsAgainAndOtherRequestsChangeNothing) {
  ServiceInbox inbox;
  Reports reports;
  FakeRun run;
  auto exec = std::async(std::launch::async, [&] { return executeService(inbox, reports.func(), run.func()); });
  ASSERT_TRUE(reports.waitFor(2));
  inbox.PushRequest({ServiceControl::Interrogate, kRunning});
  inbox.PushRequest({ServiceControl::Pause, kRunning});
  inbox.PushRequest({ServiceControl::Continue, kRunning});
  inbox.PushRequest({128, kRunning});  // a user-defined control
  ASSERT_TRUE(reports.waitFor(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exec.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(run.stopFired());
  EXPECT_EQ(reports.list(), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning}));
  inbox.PushRequest({ServiceControl::Stop, kRunning});
  ASSERT_EQ(exec.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exec.get(), (ServiceExit{false, 0}));
}

TEST(ServiceExecute, ARunThatEndsByItselfStopsTheService) {
  const struct {
    const char* name;
    Status result;
    ServiceExit exit;
  } cases[] = {
      {"failure: service-specific code 1", Fail("listen on management port 9090: in use"), {true, 1}},
      {"clean end: code 0", Ok(), {false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceInbox inbox;
    Reports reports;
    FakeRun run;
    auto exec = std::async(std::launch::async, [&] { return executeService(inbox, reports.func(), run.func()); });
    ASSERT_TRUE(reports.waitFor(2));
    run.selfEnd.set_value(c.result);
    ASSERT_EQ(exec.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(exec.get(), c.exit);
    EXPECT_EQ(reports.list(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));
    EXPECT_TRUE(run.stopFired());  // fired on the way out as well
  }
}

// The service handler around the real daemon run.
TEST(ServiceExecute, WindowsDaemonServiceRunsTheDaemon) {
  testsupport::TempDir dir;
  AgentConfig cfg;
  cfg.OrganizationID = "o";
  cfg.APIBase = "http://127.0.0.1:9";
  cfg.ManagementToken = "t";
  cfg.ManagementPort = testsupport::FreeLoopbackPort();
  cfg.InstallRoot = dir.path();

  {  // stopped by the service manager
    windowsDaemonService service{cfg};
    ServiceInbox inbox;
    Reports reports;
    // RUNNING only once the management API listens: the install takes RUNNING for a daemon that
    // serves.
    std::atomic<int> runningBeforeListening{0};
    auto report = [&](const ServiceStatus& s) {
      if (s.state == ServiceState::Running && !testsupport::RawConnection(cfg.ManagementPort).ok()) {
        ++runningBeforeListening;
      }
      reports.func()(s);
    };
    auto exec = std::async(std::launch::async, [&] { return service.Execute({"ElvoDentalConnect"}, inbox, report); });
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = testsupport::RawConnection(cfg.ManagementPort).ok();
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up);
    inbox.PushRequest({ServiceControl::Stop, kRunning});
    ASSERT_EQ(exec.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(exec.get(), (ServiceExit{false, 0}));
    EXPECT_NE(testsupport::ReadWholeFile(dir.path() + "/logs/elvoconnect-daemon.log").find("daemon stopped"),
              std::string::npos);
    EXPECT_EQ(reports.list(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));
    EXPECT_EQ(runningBeforeListening, 0) << "RUNNING was reported before the management API listened";
  }
  {  // the management port is taken: RUNNING after the ready wait, so that a stop still reaches it
    Timing t = timing();
    t.serviceReadyWait = 200ms;
    t.managementBindRetry = 10ms;
    ScopedTiming fast(t);
    testsupport::PortHolder taken(cfg.ManagementPort);
    ASSERT_TRUE(taken.ok());
    windowsDaemonService service{cfg};
    ServiceInbox inbox;
    Reports reports;
    auto exec = std::async(std::launch::async, [&] { return service.Execute({}, inbox, reports.func()); });
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(exec.wait_for(0ms), std::future_status::timeout) << "the run ended on a taken port";
    inbox.PushRequest({ServiceControl::Stop, kRunning});
    ASSERT_EQ(exec.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(exec.get(), (ServiceExit{false, 0}));
    EXPECT_EQ(reports.list(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));
  }
}

}  // namespace
}  // namespace connector
