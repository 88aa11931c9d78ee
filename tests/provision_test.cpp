#include "internal/connector/provision.h"

#include <gtest/gtest.h>

#include "internal/connector/fileutil.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tempdir.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

constexpr const char* kReady = "ELVO-READ-00000001";
constexpr const char* kUnprovisioned = "ELVO-UNPR-00000002";
constexpr const char* kKey = "CK-SECRET-9f8e7d6c5b4a";

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcloud::Scenario s;
    s.Seed = 5;
    s.Codes.push_back(devcloud::SetupCode{.Code = kReady,
                                          .PracticeName = "Smile Dental",
                                          .CustomerKey = kKey,
                                          .CustomerKeyStatus = "ready",
                                          .ValidateOkAfter = 2});
    s.Codes.push_back(devcloud::SetupCode{.Code = kUnprovisioned, .CustomerKeyStatus = "unprovisioned"});
    cloud = std::make_unique<devcloud::Server>(std::move(s));
    ASSERT_TRUE(cloud->Start());
    auto l = Logger::NewLogger(root.path());
    ASSERT_TRUE(l);
    logger = std::move(*l);
  }

  std::string Token(const char* code) { return cloud->Code(code)->ActivationToken; }
  void Answer(int status, const std::string& body) {
    cloud->SetFault("/api/opendental/customer-key", devcloud::Fault{.Status = status, .Body = body});
  }
  std::string LogText() { return ReadFile(logger->Path()).value_or(""); }

  testsupport::TempDir root;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<devcloud::Server> cloud;
};

TEST_F(ProvisionTest, ReadyKeyNeedsThePasteStepAndIsNeverLogged) {
  auto got = FetchCustomerKeyForInstall(cloud->BaseURL(), kReady, Token(kReady), nullptr, logger.get());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "ready");
  EXPECT_EQ(got->CustomerKey, kKey);
  EXPECT_EQ(got->CustomerKeyLast4, "5b4a");
  EXPECT_EQ(got->PracticeName, "Smile Dental");
  EXPECT_EQ(got->Message, "");
  const std::string log = LogText();
  EXPECT_NE(log.find("[INFO] customer key is ready but not yet validated \u2014 office paste step required\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

TEST_F(ProvisionTest, UnprovisionedPracticeStopsTheInstallWithAWarning) {
  auto got = FetchCustomerKeyForInstall(cloud->BaseURL(), kUnprovisioned, Token(kUnprovisioned), nullptr,
                                        logger.get());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "unprovisioned");
  EXPECT_EQ(got->CustomerKey, "");
  EXPECT_EQ(got->Message, "customer key has not been provisioned for this practice yet");
  EXPECT_NE(LogText().find("[WARN] customer key not provisioned for this practice \u2014 bailing install\n"),
            std::string::npos);

  auto validated = ValidateCustomerKeyOnce(cloud->BaseURL(), kUnprovisioned, Token(kUnprovisioned));
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().message(), "customer key is no longer provisioned for this practice");
}

TEST_F(ProvisionTest, ValidationTurnsTrueOnceTheCloudAcceptsTheKey) {
  auto first = ValidateCustomerKeyOnce(cloud->BaseURL(), kReady, Token(kReady));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);
  auto second = ValidateCustomerKeyOnce(cloud->BaseURL(), kReady, Token(kReady));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(*second);

  // Once validated, the install-time check sees the key as assigned.
  auto got = FetchCustomerKeyForInstall(cloud->BaseURL(), kReady, Token(kReady), nullptr, logger.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "assigned");
  EXPECT_NE(LogText().find("[INFO] customer key is already assigned and previously validated\n"),
            std::string::npos);
}

TEST_F(ProvisionTest, RequestMembers) {
  const std::string token = Token(kReady);
  const OpenDentalMetadata metadata{"RK-7", "Smile Title", "/cfg"};
  ASSERT_TRUE(FetchCustomerKeyForInstall(cloud->BaseURL() + "//", kReady, token, nullptr, nullptr));
  ASSERT_TRUE(ValidateCustomerKeyOnce(cloud->BaseURL() + "/", kReady, token));
  ASSERT_TRUE(fetchCustomerKey(cloud->BaseURL(), kReady, token, &metadata, false));

  auto reqs = cloud->RequestsTo("/api/opendental/customer-key");
  ASSERT_EQ(reqs.size(), 3u);
  const std::string head = R"({"code":"ELVO-READ-00000001","activationToken":")" + token + "\"";
  EXPECT_EQ(reqs[0].Body, head + "}");
  EXPECT_EQ(reqs[1].Body, head + R"(,"validate":true})");
  EXPECT_EQ(reqs[2].Body, head + R"(,"registrationKey":"RK-7","practiceTitle":"Smile Title"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Header("Authorization"));
  }
}

TEST_F(ProvisionTest, InstallCheckAnswerShapes) {
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* wantError;  // nullptr: success
    CustomerKeyFetchResult want = {};
  } cases[] = {
      // 409 counts as an answer only with status exactly "unprovisioned".
      {"unprovisioned", 409, R"({"status":"unprovisioned","error":"  add the key later  "})", nullptr,
       {"unprovisioned", "", "", "", "add the key later"}},
      {"unprovisioned in another case", 409, R"({"status":"Unprovisioned","error":"not yet"})",
       "customer key pre-check failed: customer key flow failed with status 409: not yet"},
      {"unprovisioned with a space", 409, R"({"status":"unprovisioned "})",
       R"(customer key pre-check failed: customer key flow failed with status 409: {"status":"unprovisioned "})"},
      {"409 with a key", 409, R"({"status":"ready","customerKey":"K"})",
       R"(customer key pre-check failed: customer key flow failed with status 409: {"status":"ready","customerKey":"[REDACTED]"})"},
      // 2xx: the key decides.
      {"2xx unprovisioned without key", 200, R"({"status":"unprovisioned"})",
       "customer key response did not include a key"},
      {"2xx unprovisioned with key", 200, R"({"status":"unprovisioned","customerKey":"K1","customerKeyLast4":"K1"})",
       nullptr, {"ready", "K1", "K1", "", ""}},
      {"other status", 299, R"({"status":"pending","customerKey":"K2"})", nullptr, {"ready", "K2", "", "", ""}},
      {"assigned with spaces", 200,
       R"({"status":"  assigned ","customerKey":" K3 ","customerKeyLast4":"  K3","practiceTitle":"  Smile  "})",
       nullptr, {"assigned", " K3 ", "  K3", "Smile", ""}},
      {"not JSON", 200, "<html>ok</html>", "customer key response did not include a key"},
      {"key of the wrong type", 200, R"({"status":"ready","customerKey":5})",
       "customer key response did not include a key"},
      {"status of the wrong type", 200, R"({"status":7,"customerKey":"K4"})", nullptr, {"ready", "K4", "", "", ""}},
      // A body quoted in a failure never shows a key.
      {"300 is failure", 300, R"({"status":"ready","customerKey":"K"})",
       R"(customer key pre-check failed: customer key flow failed with status 300: {"status":"ready","customerKey":"[REDACTED]"})"},
      // Failures quote the error member as received, else the trimmed body (possibly empty).
      {"error member", 500, R"({"error":"  boom "})",
       "customer key pre-check failed: customer key flow failed with status 500:   boom "},
      {"empty error member", 503, R"( {"error":""} )",
       R"(customer key pre-check failed: customer key flow failed with status 503: {"error":""})"},
      {"empty body", 500, "", "customer key pre-check failed: customer key flow failed with status 500: "},
      {"plain text", 502, "  bad gateway \n", "customer key pre-check failed: customer key flow failed with status 502: bad gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    auto got = FetchCustomerKeyForInstall(cloud->BaseURL(), kReady, "act", nullptr, nullptr);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST_F(ProvisionTest, ValidationAnswerShapes) {
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* wantError;  // nullptr: success
    bool want = false;
  } cases[] = {
      {"ok true whatever the status", 200, R"({"status":"unprovisioned","validation":{"ok":true,"message":"x"}})",
       nullptr, true},
      {"ok false", 200, R"({"status":"assigned","customerKey":"K","validation":{"ok":false}})", nullptr, false},
      {"validation null", 200, R"({"validation":null})", nullptr, false},
      {"validation missing", 200, R"({"status":"ready","customerKey":"K"})", nullptr, false},
      {"ok of the wrong type", 200, R"({"validation":{"ok":"yes"}})", nullptr, false},
      {"validation of the wrong type", 200, R"({"validation":true})", nullptr, false},
      {"not JSON", 200, "fine", nullptr, false},
      {"unprovisioned", 409, R"({"status":"unprovisioned"})", "customer key is no longer provisioned for this practice"},
      // Other failures carry no prefix.
      {"refused", 401, R"({"error":"activation token is not valid"})",
       "customer key flow failed with status 401: activation token is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    auto got = ValidateCustomerKeyOnce(cloud->BaseURL(), kReady, "act");
    if (c.wantError == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

// The status arrived and the peer hung up mid-body: what was read still makes the message.
TEST_F(ProvisionTest, ABodyCutOffAfterTheStatusKeepsWhatWasRead) {
  const struct {
    std::string partial;
    std::string want;
  } cases[] = {
      {R"({"error":"key revoked"})", "customer key pre-check failed: customer key flow failed with status 502: key revoked"},
      {" bad gateway\n", "customer key pre-check failed: customer key flow failed with status 502: bad gateway"},
      {"", "customer key pre-check failed: customer key flow failed with status 502: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    testsupport::ScriptedPeer peer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 300\r\n\r\n" + c.partial,
                                   testsupport::ScriptedPeer::After::Close);
    ASSERT_TRUE(peer.ok());
    auto got = FetchCustomerKeyForInstall(peer.BaseURL(), "CODE", "act", nullptr, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace connector
