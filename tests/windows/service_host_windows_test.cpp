// The service host as the service manager sees it, with the manager's SetServiceStatus replaced by
// a recorder: which controls are answered, and what every reported status says.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/connector/service_host_windows.h"
#include "tests/support/eventually.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

struct StatusRecorder {
  std::mutex mu;
  std::vector<SERVICE_STATUS> seen;

  void add(const SERVICE_STATUS& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  }
  std::vector<SERVICE_STATUS> all() {
    std::lock_guard lock(mu);
    return seen;
  }
  bool sawState(DWORD state) {
    for (const auto& s : all()) {
      if (s.dwCurrentState == state) return true;
    }
    return false;
  }
};

DWORD sendControl(ServiceHost& host, DWORD control) {
  return ServiceControlHandler(control, 0, nullptr, &host);
}

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setStatus = [this](const SERVICE_STATUS& s) { recorder.add(s); };
    host.stopTick = 20ms;
  }

  // A service whose run, once asked to stop, takes `windDown` to finish, as the daemon's workers do.
  void runService(std::chrono::milliseconds windDown, Status result = Ok()) {
    host.execute = [windDown, result](const std::vector<std::string>&, ServiceInbox& inbox,
                                      const ServiceStatusFunc& report) {
      return executeService(inbox, report, [windDown, result](std::stop_token stop) {
        // Polled rather than waited for with a stop callback, which this test does not examine.
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(windDown);
        return result;
      });
    };
    worker = std::jthread([this] { RunServiceHost(host, {"ElvoDentalConnect"}); });
    ASSERT_TRUE(testsupport::Eventually([&] { return recorder.sawState(SERVICE_RUNNING); }, kBound));
  }

  // Waits (bounded) until the host has reported STOPPED, its last act, and joins it. The host only
  // ends once a stop was taken: a join without a bound would hang the whole run on a failed step.
  void waitStopped() {
    if (!testsupport::Eventually([&] { return recorder.sawState(SERVICE_STOPPED); }, kBound)) abandon();
    worker.join();
  }

  // However the test ended, the host is stopped before the members it uses go away. A stop sent
  // before it announced RUNNING is refused, so it is sent until the host reports STOPPED.
  void TearDown() override {
    if (!worker.joinable()) return;
    const bool stopped = testsupport::Eventually([&] {
      if (recorder.sawState(SERVICE_STOPPED)) return true;
      (void)sendControl(host, SERVICE_CONTROL_STOP);
      return false;
    }, kBound);
    if (!stopped) abandon();
    worker.join();
  }

  // A host that never stops cannot be joined and must not outlive the fixture: the program ends,
  // failing, rather than hang.
  [[noreturn]] static void abandon() {
    std::fprintf(stderr, "the service host did not report STOPPED within %lld s; ending the tests\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kBound).count()));
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(3);
  }

  // Generous: the host's threads may be slow to be scheduled on a loaded machine.
  static constexpr std::chrono::milliseconds kBound{60000};

  ServiceHost host;
  StatusRecorder recorder;
  std::jthread worker;
};

TEST_F(ServiceHostTest, ControlsNotAnnouncedAreNotImplemented) {
  // Before the service has announced anything, not even stop is taken.
  EXPECT_EQ(sendControl(host, SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

  runService(0ms);
  const auto running = recorder.all().back();
  EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  const struct {
    const char* name;
    DWORD control;
    DWORD want;
  } cases[] = {
      {"pause", SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
      {"continue", SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
      {"parameter change", SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {"net bind add", SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED},
      {"preshutdown", SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {"session change", SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {"device event", SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {"user-defined", 200, ERROR_CALL_NOT_IMPLEMENTED},
      // Every service answers interrogate, announced or not.
      {"interrogate", SERVICE_CONTROL_INTERROGATE, NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sendControl(host, c.control), c.want);
  }
  // Interrogate reports the running status again; the refused controls changed nothing.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto all = recorder.all();
    return all.size() >= 3 && all.back().dwCurrentState == SERVICE_RUNNING;
  }));
  EXPECT_TRUE(recorder.sawState(SERVICE_RUNNING));
  EXPECT_FALSE(recorder.sawState(SERVICE_STOP_PENDING));

  EXPECT_EQ(sendControl(host, SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  waitStopped();
  EXPECT_EQ(recorder.all().back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceHostTest, StopPendingCarriesAWaitHintAndRisingCheckpoints) {
  // Workers that take a while to stop: the checkpoint must keep moving meanwhile.
  runService(300ms);
  EXPECT_EQ(sendControl(host, SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  waitStopped();

  const auto all = recorder.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_GT(all.front().dwWaitHint, 0u);
  EXPECT_GT(all.front().dwCheckPoint, 0u);

  std::vector<DWORD> checkpoints;
  for (const auto& s : all) {
    if (s.dwCurrentState != SERVICE_STOP_PENDING) continue;
    EXPECT_EQ(s.dwWaitHint, kServiceWaitHintMs);
    EXPECT_EQ(s.dwControlsAccepted, 0u) << "a stopping service takes no more controls";
    checkpoints.push_back(s.dwCheckPoint);
  }
  ASSERT_GE(checkpoints.size(), 2u) << "the checkpoint never moved while the service was stopping";
  for (size_t i = 1; i < checkpoints.size(); ++i) {
    EXPECT_GT(checkpoints[i], checkpoints[i - 1]) << "checkpoint " << i;
  }

  const auto& last = all.back();
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(last.dwCheckPoint, 0u);
  EXPECT_EQ(last.dwWaitHint, 0u);
  // Once stopped, a late stop is refused again rather than queued for nobody.
  EXPECT_EQ(sendControl(host, SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

// A stop that takes longer than the limit: the checkpoint stops rising, so that the service manager
// can declare it hung rather than wait for good. With no room at all, the stop's own report is the
// only one.
TEST_F(ServiceHostTest, TheCheckpointStopsRisingPastTheLimit) {
  host.stopTickLimit = 0ms;
  runService(300ms);
  EXPECT_EQ(sendControl(host, SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  waitStopped();
  std::vector<DWORD> checkpoints;
  for (const auto& s : recorder.all()) {
    if (s.dwCurrentState == SERVICE_STOP_PENDING) checkpoints.push_back(s.dwCheckPoint);
  }
  EXPECT_EQ(checkpoints, std::vector<DWORD>{1});
  EXPECT_EQ(recorder.all().back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceHostTest, ARunThatFailsStopsWithAServiceSpecificCode) {
  host.execute = [](const std::vector<std::string>&, ServiceInbox& inbox, const ServiceStatusFunc& report) {
    return executeService(inbox, report, [](std::stop_token) -> Status { return Fail("listen: address in use"); });
  };
  RunServiceHost(host, {"ElvoDentalConnect"});
  const auto last = recorder.all().back();
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // So that the recovery actions registered with the service restart it.
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(last.dwServiceSpecificExitCode, 1u);
}

}  // namespace
}  // namespace connector
