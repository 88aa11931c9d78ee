#include "internal/connector/clock_skew.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/connector/daemon_state.h"
#include "internal/connector/heartbeat.h"
#include "internal/connector/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/tls_server.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ClockSkewTest, HttpDatesInEveryFormHttpAllows) {
  const struct {
    const char* text;
    int64_t want;  // unix seconds; -1: not a date
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", 784111777},        // asctime
      {"Fri, 03 Jul 2026 16:43:58 GMT", 1783097038},
      {"yesterday", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseHTTPDate(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, TimePoint(std::chrono::seconds(c.want)));
    }
  }
}

TEST(ClockSkewTest, OffsetsInWords) {
  const struct {
    std::chrono::seconds offset;
    const char* want;
  } cases[] = {
      {3h + 12min, "the system clock is 3 h 12 min behind the ElvoDental cloud"},
      {3h + 12min + 31s, "the system clock is 3 h 13 min behind the ElvoDental cloud"},  // nearest minute
      {3h + 12min - 1s, "the system clock is 3 h 12 min behind the ElvoDental cloud"},   // a Date's second of rounding
      {-(45min), "the system clock is 45 min ahead of the ElvoDental cloud"},
      {3h, "the system clock is 3 h behind the ElvoDental cloud"},
      {48h + 5min, "the system clock is 2 d 5 min behind the ElvoDental cloud"},
      {std::chrono::seconds(400LL * 86400 + 3600), "the system clock is 400 d 1 h behind the ElvoDental cloud"},
      {20s, "the system clock is 0 min behind the ElvoDental cloud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DescribeClockSkew(c.offset, "the ElvoDental cloud"), c.want);
  }
  EXPECT_FALSE(ClockSkewExceedsLimit(5min));
  EXPECT_TRUE(ClockSkewExceedsLimit(5min + 1s));
  EXPECT_TRUE(ClockSkewExceedsLimit(-(5min + 1s)));
}

std::vector<std::string> journal(const DaemonState& state) {
  std::vector<std::string> out;
  const DaemonStatus s = state.Snapshot(AgentConfig{});
  if (s.Events) {
    for (const auto& e : *s.Events) out.push_back(e.Level + " " + e.Message);
  }
  return out;
}

TEST(ClockSkewTest, TheDaemonRecordsAnEventOncePerChange) {
  DaemonState state;
  const std::chrono::seconds answers[] = {
      2min,                 // within the limit: nothing
      3h + 12min,           // beyond: reported
      3h + 12min + 30s,     // the same offset seen again: nothing
      3h + 14min,           // moved, but by less than the limit: nothing
      3h + 20min,           // moved by more than the limit from what was reported: reported again
      1min,                 // fixed: said once
      30s,                  // still fine: nothing
      -(2h),                // now ahead
  };
  for (auto offset : answers) state.noteCloudClockOffset(offset, nullptr);
  EXPECT_THAT(journal(state), ElementsAre("WARN the system clock is 3 h 12 min behind the ElvoDental cloud",
                                          "WARN the system clock is 3 h 20 min behind the ElvoDental cloud",
                                          "INFO the system clock agrees with the ElvoDental cloud again",
                                          "WARN the system clock is 2 h ahead of the ElvoDental cloud"));
}

// A cloud stand-in whose clock is 3 h 12 min ahead of ours: the daemon's heartbeat notices, the
// status document's journal shows it, and a certificate refused for its dates then says that our
// clock may be the one that is wrong.
TEST(ClockSkewTest, ACloudWhoseDateIsHoursOff) {
  detail::ForgetServerClocks();
  devcloud::Server cloud;
  cloud.SetClockOffset(std::chrono::seconds(3h + 12min).count());
  ASSERT_TRUE(cloud.Start());
  AgentConfig cfg;
  cfg.OrganizationID = "org-42";
  cfg.ManagementToken = "mgmt-token-for-the-clock-test";
  cfg.ManagementPort = 9191;
  cfg.APIBase = cloud.BaseURL();
  testsupport::LogCapture log;
  DaemonState state;
  HeartbeatClient heartbeat(cfg, log.logger(), state, 10s);

  heartbeat.send({});
  heartbeat.send({});
  const Json status = ToJson(state.Snapshot(cfg));
  ASSERT_TRUE(status["events"].is_array());
  int warnings = 0;
  for (const auto& e : status["events"]) {
    if (e["message"] == "the system clock is 3 h 12 min behind the ElvoDental cloud") {
      EXPECT_EQ(e["level"], "WARN");
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_THAT(log.Messages("WARN"), ElementsAre("the system clock is 3 h 12 min behind the ElvoDental cloud"));
  EXPECT_EQ(cloud.HeartbeatBodies().size(), 2u);

  // A certificate that becomes valid in two hours looks not valid yet to a clock 3 h 12 min behind.
  testsupport::TestCertificateOptions options;
  options.validFrom = 2h;
  testsupport::TlsServer tls(options);
  ASSERT_GT(tls.Start(), 0);
  HttpClient client(10s);
  auto refused = client.Get(tls.BaseURL() + "/api/version");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("is valid only from"));
  EXPECT_THAT(refused.error().message(),
              HasSubstr("this computer's clock may be wrong: the system clock is 3 h 12 min behind 127.0.0.1"));

  // The clock put right: said once.
  cloud.SetClockOffset(0);
  heartbeat.send({});
  EXPECT_THAT(log.Messages("INFO"), ::testing::Contains("the system clock agrees with the ElvoDental cloud again"));
  detail::ForgetServerClocks();
}

}  // namespace
}  // namespace connector
