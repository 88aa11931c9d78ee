#include "internal/connector/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/connector/fileutil.h"
#include "internal/connector/hostname.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/version.h"
#include "tests/support/eventually.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tempdir.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "mgmt-SECRET-7c1e55";

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.Start());
    cfg.OrganizationID = "org-42";
    cfg.ManagementToken = kToken;
    cfg.ManagementPort = 9191;
    cfg.APIBase = cloud.BaseURL();
    auto l = Logger::NewLogger(root.path());
    ASSERT_TRUE(l);
    logger = std::move(*l);
  }

  // The heartbeat bodies the cloud received, decoded with their member order.
  std::vector<Json> Sent() {
    std::vector<Json> out;
    for (const auto& b : cloud.HeartbeatBodies()) {
      auto doc = ParseJSON(b);
      EXPECT_TRUE(doc) << b;
      if (doc) out.push_back(*doc);
    }
    return out;
  }
  std::string LogText() { return ReadFile(logger->Path()).value_or(""); }
  void Answer(int status, const std::string& body) {
    cloud.SetFault("/api/heartbeat", devcloud::Fault{.Status = status, .Body = body});
  }

  devcloud::Server cloud;
  testsupport::TempDir root;
  AgentConfig cfg;
  std::unique_ptr<Logger> logger;
  DaemonState state;
};

TEST_F(HeartbeatTest, PayloadCarriesTheSnapshotFieldByField) {
  using namespace std::chrono;
  const TimePoint lastCheck = sys_days{2026y / 7 / 3} + 16h + 43min + 58s + 500ms;
  state.markWatchdogCheck(lastCheck);
  state.incrementIssue();
  state.incrementIssue();
  state.updateCloudflaredRunning(true);
  state.markServiceRestart("cloudflared", "restarted");
  state.markServiceFailure("odapi", Error("port 30223 is not listening"), true);
  state.addEvent("INFO", "first", nullptr);
  state.addEvent("WARN", "second <&>", nullptr);

  HeartbeatClient hb(cfg, *logger, state);
  hb.send({});
  const DaemonStatus after = state.Snapshot(cfg);

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Json& p = sent[0];
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"orgId", "managementToken", "version", "managementPort",
                                                "uptime", "cloudflared", "odApi", "watchdog", "system",
                                                "events"}));
  EXPECT_EQ(p["orgId"], "org-42");
  EXPECT_EQ(p["managementToken"], kToken);
  EXPECT_EQ(p["version"], CurrentVersion());
  EXPECT_EQ(p["managementPort"], 9191);
  ASSERT_TRUE(p["uptime"].is_number_integer());
  EXPECT_GE(p["uptime"].get<int64_t>(), 0);
  EXPECT_LE(p["uptime"].get<int64_t>(), after.UptimeSeconds);
  // The service records exactly as the status document renders them.
  EXPECT_EQ(p["cloudflared"], ToJson(after.Cloudflared));
  EXPECT_EQ(p["odApi"], ToJson(after.ODAPI));
  EXPECT_EQ(p["odApi"]["lastError"], "port 30223 is not listening");
  EXPECT_EQ(p["odApi"]["maxRestartsHit"], true);
  // Whole seconds, UTC.
  EXPECT_EQ(EncodeJSON(p["watchdog"]), R"({"lastCheck":"2026-07-03T16:43:58Z","issuesDetected":2})");
  EXPECT_EQ(Keys(p["system"]), (std::vector<std::string>{"hostname", "os", "arch"}));
  EXPECT_EQ(p["system"]["hostname"], Hostname());
  EXPECT_FALSE(Hostname().empty());
  EXPECT_EQ(p["system"]["os"], "windows");
  EXPECT_EQ(p["system"]["arch"], "amd64");
  ASSERT_TRUE(after.Events);
  ASSERT_EQ(p["events"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(p["events"][i], ToJson((*after.Events)[i]));
  EXPECT_EQ(p["events"][1]["message"], "second <&>");
  // Sent as compact JSON with HTML characters escaped, like every request body.
  EXPECT_NE(cloud.HeartbeatBodies()[0].find(R"("message":"second \u003c\u0026\u003e")"), std::string::npos);
}

TEST_F(HeartbeatTest, BeforeAnyPassOrEventTheOptionalMembersAreLeftOut) {
  HeartbeatClient hb(cfg, *logger, state);
  hb.send({});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("events"));
  EXPECT_EQ(EncodeJSON(sent[0]["watchdog"]), R"({"issuesDetected":0})");
  EXPECT_EQ(sent[0]["cloudflared"]["running"], false);
  EXPECT_EQ(sent[0]["cloudflared"]["lastObservedAt"], "0001-01-01T00:00:00Z");
}

TEST_F(HeartbeatTest, AFullJournalSendsItsFiftyNewestEvents) {
  for (int i = 1; i <= 55; ++i) state.addEvent("INFO", "event " + std::to_string(i), nullptr);
  HeartbeatClient hb(cfg, *logger, state);
  hb.send({});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["events"].size(), 50u);
  EXPECT_EQ(sent[0]["events"][0]["message"], "event 6");
  EXPECT_EQ(sent[0]["events"][49]["message"], "event 55");
}

TEST_F(HeartbeatTest, TrailingSlashesOfTheBasePostToTheSamePath) {
  cfg.APIBase = cloud.BaseURL() + "///";
  HeartbeatClient hb(cfg, *logger, state);
  hb.send({});
  auto reqs = cloud.RequestsTo("/api/heartbeat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_EQ(state.Snapshot(cfg).LastHeartbeatErr, "");
}

TEST_F(HeartbeatTest, OutcomeOfEachAnswer) {
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* wantErr;  // "" for success
  } cases[] = {
      {"200", 200, "{}", ""},
      {"299 is success and its body is not judged", 299, "not json", ""},
      {"padded text", 503, "  \t service down for maintenance \n", "heartbeat failed with status 503: service down for maintenance"},
      {"empty body", 500, "", "heartbeat failed with status 500: "},
      {"JSON error body quoted whole", 400, R"({"error":"bad org"})", R"(heartbeat failed with status 400: {"error":"bad org"})"},
      {"300 is failure", 300, "multiple", "heartbeat failed with status 300: multiple"},
  };
  HeartbeatClient hb(cfg, *logger, state);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    const auto eventsBefore = state.Snapshot(cfg).Events.value_or(std::vector<RuntimeEvent>{}).size();
    hb.send({});
    const DaemonStatus s = state.Snapshot(cfg);
    const auto events = s.Events.value_or(std::vector<RuntimeEvent>{});
    EXPECT_EQ(s.LastHeartbeatErr, c.wantErr);
    if (std::string(c.wantErr).empty()) {
      // A success is a log line only.
      EXPECT_EQ(events.size(), eventsBefore);
      EXPECT_FALSE(IsZeroTime(s.LastHeartbeatAt));
    } else {
      ASSERT_EQ(events.size(), eventsBefore + 1);
      EXPECT_EQ(events.back().Level, "WARN");
      EXPECT_EQ(events.back().Message, c.wantErr);
    }
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("[INFO] heartbeat sent successfully\n"), std::string::npos);
  EXPECT_NE(log.find("[WARN] heartbeat failed with status 503: service down for maintenance\n"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

// A cloud that refuses a heartbeat by echoing the request (a proxy's error page, a debugging
// build) quotes the management token back, and may send lines of its own: the log and the status
// keep the refusal on one line, cut short, without the token.
TEST_F(HeartbeatTest, AnEchoedBodyIsCutAndRedactedAndCannotForgeLines) {
  HeartbeatClient hb(cfg, *logger, state);
  const std::string echoed = std::string(R"({"error":"bad request","received":{"managementToken":")") + kToken +
                             R"("}})" + "\n2026-07-03T16:43:58Z [CRITICAL] forged by the peer\n" +
                             std::string(4000, 'x');
  Answer(400, echoed);
  hb.send({});
  const DaemonStatus s = state.Snapshot(cfg);
  EXPECT_EQ(s.LastHeartbeatErr.find(kToken), std::string::npos) << s.LastHeartbeatErr;
  EXPECT_LT(s.LastHeartbeatErr.size(), 1024u);
  EXPECT_TRUE(s.LastHeartbeatErr.starts_with(R"(heartbeat failed with status 400: {"error":"bad request")"))
      << s.LastHeartbeatErr;
  const std::string log = LogText();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  // The peer's text stays inside the WARN line; no line of the file starts with it.
  EXPECT_NE(log.find("[WARN] heartbeat failed with status 400: "), std::string::npos);
  EXPECT_NE(log.find("\\n2026-07-03T16:43:58Z [CRITICAL] forged by the peer"), std::string::npos) << log;
  for (const std::string& line : Split(log, '\n')) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.starts_with("2026-07-03T16:43:58Z"));
  }
}

TEST_F(HeartbeatTest, ASuccessClearsTheErrorAndAFailureKeepsTheLastTime) {
  HeartbeatClient hb(cfg, *logger, state);
  Answer(502, "down");
  hb.send({});
  DaemonStatus s = state.Snapshot(cfg);
  EXPECT_EQ(s.LastHeartbeatErr, "heartbeat failed with status 502: down");
  EXPECT_TRUE(IsZeroTime(s.LastHeartbeatAt));

  cloud.ClearFaults();
  hb.send({});
  s = state.Snapshot(cfg);
  EXPECT_EQ(s.LastHeartbeatErr, "");
  const TimePoint okAt = s.LastHeartbeatAt;
  EXPECT_FALSE(IsZeroTime(okAt));

  Answer(503, "again");
  hb.send({});
  s = state.Snapshot(cfg);
  EXPECT_EQ(s.LastHeartbeatErr, "heartbeat failed with status 503: again");
  EXPECT_EQ(s.LastHeartbeatAt, okAt);
}

TEST_F(HeartbeatTest, ASlowCloudRunsIntoTheClientTimeout) {
  cloud.SetFault("/api/heartbeat", devcloud::Fault{.DelayMs = 20000});
  HeartbeatClient hb(cfg, *logger, state, 200ms);
  hb.send({});
  const DaemonStatus s = state.Snapshot(cfg);
  EXPECT_NE(s.LastHeartbeatErr.find("timed out"), std::string::npos) << s.LastHeartbeatErr;
  ASSERT_TRUE(s.Events);
  EXPECT_EQ(s.Events->back().Level, "WARN");
  EXPECT_EQ(s.Events->back().Message, "heartbeat failed: " + s.LastHeartbeatErr);
}

// Only the status counts: the body of a success is never waited for, and a failure quotes what
// arrived of its body before the peer hung up.
TEST_F(HeartbeatTest, ASuccessBodyIsNotReadAndACutOffFailureBodyIsQuoted) {
  {
    testsupport::ScriptedPeer endless("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{\"ok\":",
                                      testsupport::ScriptedPeer::After::Hold);
    ASSERT_TRUE(endless.ok());
    cfg.APIBase = endless.BaseURL();
    HeartbeatClient hb(cfg, *logger, state, 1500ms);
    hb.send({});
    const DaemonStatus s = state.Snapshot(cfg);
    EXPECT_EQ(s.LastHeartbeatErr, "");
    EXPECT_NE(s.LastHeartbeatAt, std::chrono::system_clock::time_point{});
  }
  {
    testsupport::ScriptedPeer cut("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 400\r\n\r\n  down for maintenance ",
                                  testsupport::ScriptedPeer::After::Close);
    cfg.APIBase = cut.BaseURL();
    HeartbeatClient hb(cfg, *logger, state, 5s);
    hb.send({});
    const DaemonStatus s = state.Snapshot(cfg);
    EXPECT_EQ(s.LastHeartbeatErr, "heartbeat failed with status 503: down for maintenance");
  }
}

TEST_F(HeartbeatTest, StopCancelsASendInFlightAtOnce) {
  cloud.SetFault("/api/heartbeat", devcloud::Fault{.DelayMs = 20000});
  HeartbeatClient hb(cfg, *logger, state);
  std::stop_source stop;
  std::thread worker([&] { hb.send(stop.get_token()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return !cloud.RequestsTo("/api/heartbeat").empty(); }));
  const auto stoppedAt = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);  // far below the answer's 20 s delay

  const DaemonStatus s = state.Snapshot(cfg);
  EXPECT_EQ(s.LastHeartbeatErr, "request cancelled");
  ASSERT_TRUE(s.Events);
  EXPECT_EQ(s.Events->back().Level, "WARN");
  EXPECT_EQ(s.Events->back().Message, "heartbeat failed: request cancelled");
}

TEST_F(HeartbeatTest, AnUnusableBaseURLFailsBeforeSending) {
  for (const std::string base : {"", "not a url", "https://cloud.example:99999"}) {
    SCOPED_TRACE(base);
    cfg.APIBase = base;
    HeartbeatClient hb(cfg, *logger, state);
    hb.send({});
    const DaemonStatus s = state.Snapshot(cfg);
    ASSERT_FALSE(s.LastHeartbeatErr.empty());
    ASSERT_TRUE(s.Events);
    EXPECT_EQ(s.Events->back().Level, "ERROR");
    EXPECT_EQ(s.Events->back().Message, "heartbeat request build failed: " + s.LastHeartbeatErr);
  }
}

TEST_F(HeartbeatTest, RunSendsAtOnceAndWaitsForTheIntervalUntilStopped) {
  Timing t = timing();
  t.heartbeatInterval = std::chrono::hours(1);
  ScopedTiming scoped(t);
  HeartbeatClient hb(cfg, *logger, state);
  {
    std::jthread worker([&](std::stop_token stop) { hb.Run(stop); });
    ASSERT_TRUE(testsupport::Eventually([&] { return cloud.HeartbeatBodies().size() == 1; }));
  }  // the stop ends the hour's wait; the join would hang otherwise
  EXPECT_EQ(cloud.HeartbeatBodies().size(), 1u);
}

TEST_F(HeartbeatTest, RunKeepsSendingEveryInterval) {
  Timing t = timing();
  t.heartbeatInterval = 20ms;
  ScopedTiming scoped(t);
  HeartbeatClient hb(cfg, *logger, state);
  Answer(500, "");  // failures do not stop the schedule
  std::jthread worker([&](std::stop_token stop) { hb.Run(stop); });
  EXPECT_TRUE(testsupport::Eventually([&] { return cloud.RequestsTo("/api/heartbeat").size() >= 4; }));
  worker.request_stop();
  worker.join();
  EXPECT_EQ(LogText().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace connector
