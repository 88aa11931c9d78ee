#include "internal/connector/daemon_state.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/connector/strings.h"
#include "internal/connector/version.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

using std::chrono::seconds;

AgentConfig sampleConfig() {
  AgentConfig c;
  c.Code = "SECRET-CODE";
  c.OrganizationID = "org_1";
  c.PracticeName = "Smile <&> Dental";
  c.APIBase = "https://api.example.test";
  c.ManagementToken = "management-token-value";
  c.ManagementPort = 9191;
  c.TunnelHostname = "t.example";
  c.TargetPort = 30222;
  c.InstallRoot = "C:\\ProgramData\\ElvoDental Connect";
  c.ImagesRoot = "D:\\Images";
  return c;
}

TEST(DaemonState, JournalKeepsTheLastFifty) {
  DaemonState state;
  for (int i = 1; i <= 51; ++i) state.addEvent("INFO", "event " + std::to_string(i), nullptr);
  const DaemonStatus s = state.Snapshot(sampleConfig());
  ASSERT_TRUE(s.Events.has_value());
  ASSERT_EQ(s.Events->size(), 50u);
  EXPECT_EQ(s.Events->front().Message, "event 2");
  EXPECT_EQ(s.Events->back().Message, "event 51");
}

TEST(DaemonState, FreshStatusDocument) {
  const AgentConfig cfg = sampleConfig();
  DaemonState state;
  const DaemonStatus s = state.Snapshot(cfg);
  EXPECT_FALSE(s.Events.has_value());
  EXPECT_FALSE(s.Ok);
  const Json j = ToJson(s);
  EXPECT_TRUE(j["events"].is_null());
  EXPECT_EQ(j["lastCheck"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["cloudflared"]["lastRestart"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("lastHeartbeatError"));
  EXPECT_FALSE(j.contains("lastUpdateError"));
  EXPECT_FALSE(j["odApi"].contains("lastError"));
  EXPECT_FALSE(j["odApi"].contains("lastRepairResult"));
  // The configuration part carries none of the secrets, the API base or the images root.
  const std::string text = EncodeJSON(j);
  for (const char* hidden : {"SECRET-CODE", "management-token-value", "api.example.test", "D:\\\\Images"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

// The whole document, field by field in order, with every kind of value set.
TEST(DaemonState, StatusDocumentFormat) {
  const TimePoint t0 = Clock::from_time_t(1783097038);  // 2026-07-03T16:43:58Z
  DaemonState state(t0);
  state.markWatchdogCheck(t0 + std::chrono::milliseconds(1500));
  state.incrementIssue();
  state.incrementIssue();
  state.setEdgeReachable(true, t0 + std::chrono::nanoseconds(1));
  state.markHeartbeat(Error("heartbeat failed with status 503: busy"));
  state.markUpdateCheck(Error("version check failed"));
  state.updateCloudflaredRunning(true);
  state.markServiceFailure("odapi", Error("port closed"), true);
  DaemonStatus s = state.Snapshot(sampleConfig());
  // Times set from the clock vary; pin them for the comparison.
  s.Cloudflared.LastObservedAt = t0;
  s.LastUpdateCheck = t0;
  s.UptimeSeconds = 12;
  s.Version = "2026.07.03-164358";
  s.Config.Version = "2026.07.03-164358";
  EXPECT_EQ(EncodeJSON(ToJson(s)),
            R"({"ok":false,"version":"2026.07.03-164358","uptimeSeconds":12,)"
            R"("cloudflared":{"running":true,"restarts":0,"lastRestart":"0001-01-01T00:00:00Z",)"
            R"("maxRestartsHit":false,"lastObservedAt":"2026-07-03T16:43:58Z"},)"
            R"("odApi":{"running":false,"restarts":0,"lastRestart":"0001-01-01T00:00:00Z",)"
            R"("lastError":"port closed","maxRestartsHit":true,"lastObservedAt":"0001-01-01T00:00:00Z"},)"
            R"("lastCheck":"2026-07-03T16:43:59.5Z","issuesDetected":2,"edgeReachable":true,)"
            R"("lastEdgeCheck":"2026-07-03T16:43:58.000000001Z","lastHeartbeatAt":"0001-01-01T00:00:00Z",)"
            R"("lastHeartbeatError":"heartbeat failed with status 503: busy",)"
            R"("lastUpdateCheck":"2026-07-03T16:43:58Z","lastUpdateError":"version check failed",)"
            R"("events":null,"config":{"organizationId":"org_1","practiceName":"Smile \u003c\u0026\u003e Dental",)"
            R"("tunnelHostname":"t.example","targetPort":30222,"managementPort":9191,)"
            R"("installRoot":"C:\\ProgramData\\ElvoDental Connect","version":"2026.07.03-164358"}})");
}

TEST(DaemonState, OkOnlyWhileBothServicesRun) {
  const struct {
    bool tunnel;
    bool api;
    bool ok;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tunnel << c.api);
    DaemonState state;
    state.markServiceRestart("cloudflared", "restarted");  // counters do not matter
    state.markServiceRestart("odapi", "repaired");
    state.updateCloudflaredRunning(c.tunnel);
    state.updateODAPIRunning(c.api);
    EXPECT_EQ(state.Snapshot(sampleConfig()).Ok, c.ok);
  }
}

TEST(DaemonState, RemoteActionCooldown) {
  const TimePoint t = Clock::from_time_t(1783097038);
  DaemonState state;
  const struct {
    const char* action;
    TimePoint at;
    bool allowed;
  } steps[] = {
      {"restart", t, true},
      {"restart", t + seconds(299), false},
      {"repair", t + seconds(1), true},  // each action has its own cooldown
      {"restart", t + seconds(300), true},
      {"restart", t + seconds(500), false},  // refused requests do not extend it...
      {"restart", t + seconds(600), true},   // ...so 300 s after the last allowed one it opens
      {"update", t - seconds(86400), true},  // the first request of each name is allowed
      {"update", t - seconds(86410), false},  // a clock moved backwards keeps it closed
      {"update", t - seconds(86400) + seconds(299), false},
      {"update", t - seconds(86400) + seconds(300), true},
      {"repair", t + seconds(300), false},
      {"repair", t + seconds(301), true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.action << " at +" << std::chrono::duration_cast<seconds>(s.at - t).count());
    EXPECT_EQ(state.allowRemoteAction(s.action, s.at), s.allowed);
  }
}

TEST(DaemonState, ServiceKeysAndMarks) {
  DaemonState state;
  state.markServiceRestart("odapi", "repaired");
  state.markServiceRestart("cloudflared", "restarted");
  state.markServiceRestart("anything-else", "remote restart");
  DaemonStatus s = state.Snapshot(sampleConfig());
  EXPECT_EQ(s.ODAPI.Restarts, 1);
  EXPECT_EQ(s.ODAPI.LastRepairResult, "repaired");
  EXPECT_EQ(s.Cloudflared.Restarts, 2);
  EXPECT_EQ(s.Cloudflared.LastRepairResult, "remote restart");
  EXPECT_FALSE(IsZeroTime(s.Cloudflared.LastRestart));

  // A failure with an error records it and the limit flag; a restart clears both.
  state.markServiceFailure("odapi", Error("repair failed"), true);
  s = state.Snapshot(sampleConfig());
  EXPECT_EQ(s.ODAPI.LastError, "repair failed");
  EXPECT_TRUE(s.ODAPI.MaxRestartsHit);

  // Without an error only the limit flag changes.
  const ServiceRuntime before = s.ODAPI;
  state.markServiceFailure("odapi", std::nullopt, false);
  ServiceRuntime after = state.Snapshot(sampleConfig()).ODAPI;
  EXPECT_FALSE(after.MaxRestartsHit);
  after.MaxRestartsHit = true;
  EXPECT_EQ(after, before);

  // A not-running observation keeps the error; a running one clears it.
  state.updateODAPIRunning(false);
  EXPECT_EQ(state.Snapshot(sampleConfig()).ODAPI.LastError, "repair failed");
  state.updateODAPIRunning(true);
  s = state.Snapshot(sampleConfig());
  EXPECT_EQ(s.ODAPI.LastError, "");
  EXPECT_FALSE(IsZeroTime(s.ODAPI.LastObservedAt));

  state.markServiceFailure("odapi", Error("again"), true);
  state.markServiceRestart("odapi", "remote repair");
  s = state.Snapshot(sampleConfig());
  EXPECT_EQ(s.ODAPI.LastError, "");
  EXPECT_FALSE(s.ODAPI.MaxRestartsHit);
  EXPECT_EQ(s.ODAPI.Restarts, 2);
}

TEST(DaemonState, HeartbeatAndUpdateMarks) {
  DaemonState state;
  state.markHeartbeat(std::nullopt);
  const TimePoint firstSuccess = state.Snapshot(sampleConfig()).LastHeartbeatAt;
  EXPECT_FALSE(IsZeroTime(firstSuccess));
  state.markHeartbeat(Error("heartbeat failed: refused"));
  DaemonStatus s = state.Snapshot(sampleConfig());
  EXPECT_EQ(s.LastHeartbeatAt, firstSuccess);  // a failure keeps the last success time
  EXPECT_EQ(s.LastHeartbeatErr, "heartbeat failed: refused");
  state.markHeartbeat(std::nullopt);
  EXPECT_EQ(state.Snapshot(sampleConfig()).LastHeartbeatErr, "");

  state.markUpdateCheck(Error("boom"));
  s = state.Snapshot(sampleConfig());
  EXPECT_EQ(s.LastUpdateErr, "boom");
  EXPECT_FALSE(IsZeroTime(s.LastUpdateCheck));
  state.markUpdateCheck(std::nullopt);
  EXPECT_EQ(state.Snapshot(sampleConfig()).LastUpdateErr, "");
}

TEST(DaemonState, UptimeDropsTheFraction) {
  DaemonState state(Clock::now() - std::chrono::milliseconds(1900));
  EXPECT_EQ(state.Snapshot(sampleConfig()).UptimeSeconds, 1);
  DaemonState fresh;
  EXPECT_EQ(fresh.Snapshot(sampleConfig()).UptimeSeconds, 0);
}

TEST(DaemonState, EventLevelsInTheLogAndTheJournal) {
  testsupport::TempDir dir;
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger);
  DaemonState state;
  const struct {
    const char* level;
    const char* logged;
  } cases[] = {
      {"INFO", "INFO"}, {"WARN", "WARN"}, {"ERROR", "ERROR"}, {"DEBUG", "DEBUG"},
      {"CRITICAL", "CRITICAL"}, {"warn", "INFO"}, {"NOTICE", "INFO"}, {"", "INFO"},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases) state.addEvent(c.level, std::string("msg-") + c.level, logger->get());
  (void)testing::internal::GetCapturedStdout();
  const std::string log = testsupport::ReadWholeFile((*logger)->Path());
  const DaemonStatus s = state.Snapshot(sampleConfig());
  ASSERT_TRUE(s.Events);
  ASSERT_EQ(s.Events->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].level);
    EXPECT_NE(log.find(std::string("[") + cases[i].logged + "] msg-" + cases[i].level + "\n"), std::string::npos);
    EXPECT_EQ((*s.Events)[i].Level, cases[i].level);  // stored as given
    EXPECT_EQ((*s.Events)[i].Message, std::string("msg-") + cases[i].level);
  }
}

TEST(DaemonState, SnapshotIsACopy) {
  DaemonState state;
  state.addEvent("INFO", "one", nullptr);
  const DaemonStatus s = state.Snapshot(sampleConfig());
  state.addEvent("INFO", "two", nullptr);
  state.incrementIssue();
  EXPECT_EQ(s.Events->size(), 1u);
  EXPECT_EQ(s.IssuesDetected, 0);
}

TEST(DaemonState, ConcurrentWritersAndReaders) {
  DaemonState state;
  const AgentConfig cfg = sampleConfig();
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          state.addEvent("INFO", fmt::format("{}-{}", t, i), nullptr);
          state.incrementIssue();
          state.updateCloudflaredRunning(i % 2 == 0);
          state.markServiceRestart(t % 2 ? "odapi" : "cloudflared", "restarted");
          (void)state.allowRemoteAction("restart", Clock::now());
        }
      });
    }
    threads.emplace_back([&] {
      while (!done) {
        const DaemonStatus s = state.Snapshot(cfg);
        ASSERT_LE(s.Events.value_or(std::vector<RuntimeEvent>{}).size(), kMaxJournalEvents);
      }
    });
    for (size_t i = 0; i < 4; ++i) threads[i].join();
    done = true;
  }
  const DaemonStatus s = state.Snapshot(cfg);
  EXPECT_EQ(s.IssuesDetected, 1200);
  EXPECT_EQ(s.Cloudflared.Restarts + s.ODAPI.Restarts, 1200);
  EXPECT_EQ(s.Events->size(), kMaxJournalEvents);
}

TEST(DaemonState, VersionIsTheTrimmedStampOrDev) {
  const std::string v = CurrentVersion();
  EXPECT_FALSE(v.empty());
  EXPECT_EQ(v, TrimSpace(v));
  EXPECT_EQ(DaemonState().Snapshot(sampleConfig()).Version, v);
}

}  // namespace
}  // namespace connector
