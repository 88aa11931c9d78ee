#include "internal/connector/resolve.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_peer.h"

#include "tests/support/loopback_server.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

constexpr const char* kCode = "ELVO-TEST-00000001";

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcloud::Scenario s;
    s.Seed = 11;
    s.Codes.push_back(devcloud::SetupCode{.Code = kCode, .PracticeName = "Smile Dental"});
    cloud = std::make_unique<devcloud::Server>(std::move(s));
    ASSERT_TRUE(cloud->Start());
  }

  // Makes the next answers of a path this status and body.
  void Answer(const std::string& path, int status, const std::string& body) {
    cloud->SetFault(path, devcloud::Fault{.Status = status, .Body = body});
  }

  std::unique_ptr<devcloud::Server> cloud;
};

TEST_F(ResolveTest, ResolvesAKnownCode) {
  auto got = ResolveSetup(cloud->BaseURL(), kCode);
  ASSERT_TRUE(got) << got.error().message();
  const auto code = *cloud->Code(kCode);
  EXPECT_EQ(got->Token, code.Token);
  EXPECT_EQ(got->ActivationToken, code.ActivationToken);
  EXPECT_EQ(got->ActivationTokenExpiresAt, code.ActivationTokenExpiresAt);
  EXPECT_EQ(got->OrganizationID, code.OrganizationID);
  EXPECT_EQ(got->PracticeName, "Smile Dental");
  EXPECT_EQ(got->TunnelHostname, code.TunnelHostname);
  EXPECT_EQ(got->TargetPort, 30223);

  auto reqs = cloud->RequestsTo("/api/resolve");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, R"({"code":"ELVO-TEST-00000001"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(ResolveTest, TrailingSlashesOfTheBaseReachTheSamePath) {
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(ResolveSetup(cloud->BaseURL() + suffix, kCode));
    ASSERT_TRUE(ActivateSetup(cloud->BaseURL() + suffix, kCode, cloud->Code(kCode)->ActivationToken,
                              30223, 9090, nullptr));
  }
  EXPECT_EQ(cloud->RequestsTo("/api/resolve").size(), 3u);
  EXPECT_EQ(cloud->RequestsTo("/api/activated").size(), 3u);
}

TEST_F(ResolveTest, ResolveAnswerShapes) {
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* wantError;  // nullptr: success
    std::string wantPractice = "";
  } cases[] = {
      // Success is every status below 300.
      {"299 success", 299, R"({"practiceName":"P299"})", nullptr, "P299"},
      {"keys match regardless of case", 200, R"({"PracticeName":"Cased","TARGETPORT":30222})", nullptr, "Cased"},
      {"unknown members ignored", 200, R"({"practiceName":"X","extra":[1,2]})", nullptr, "X"},
      {"trailing data after the value", 200, R"({"practiceName":"First"} {"x":1})", nullptr, "First"},
      {"null is an empty answer", 200, "null", nullptr, ""},
      // A success body that does not decode is the parser's error, without prefix.
      {"empty success body", 200, "", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"wrong type", 200, R"({"token":5})", "json: cannot unmarshal number into field token of type string"},
      {"not an object", 200, "[]", "json: cannot unmarshal array into an object"},
      // Failures quote the error member as received...
      {"error member", 404, R"({"error":"  code expired  "})", "resolve failed with status 404:   code expired  "},
      {"300 is failure", 300, R"({"error":"moved"})", "resolve failed with status 300: moved"},
      // ...else the whole body, trimmed...
      {"blank error member", 400, "  {\"error\":\"   \"}\n", "resolve failed with status 400: {\"error\":\"   \"}"},
      {"no error member", 400, R"({"message":"bad"})", R"(resolve failed with status 400: {"message":"bad"})"},
      {"error of the wrong type", 422, R"({"error":42})", R"(resolve failed with status 422: {"error":42})"},
      {"plain text", 500, "  upstream down \n", "resolve failed with status 500: upstream down"},
      {"white space only", 503, "   ", "resolve failed with status 503: "},
      // ...else only the status.
      {"empty body", 502, "", "resolve failed with status 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/api/resolve", c.status, c.body);
    auto got = ResolveSetup(cloud->BaseURL(), kCode);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->PracticeName, c.wantPractice);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST_F(ResolveTest, UnknownCodeQuotesTheCloudsReason) {
  auto got = ResolveSetup(cloud->BaseURL(), "ELVO-NOPE-00000000");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "resolve failed with status 404: setup code not found");
}

TEST_F(ResolveTest, TransportFailuresAreReturnedWithoutPrefix) {
  int port = 0;
  {
    testsupport::LoopbackServer gone;
    port = gone.Start();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = ResolveSetup(base, kCode);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().rfind("resolve", 0), 0u) << r.error().message();
  auto a = ActivateSetup(base, kCode, "tok", 30223, 9090, nullptr);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().rfind("activation", 0), 0u) << a.error().message();
}

// The status arrived, then the peer hung up mid-body: a refusal is still quoted from what was
// read; a success that broke off is the transport failure it is.
TEST_F(ResolveTest, ABodyCutOffAfterTheStatusKeepsWhatWasRead) {
  auto cut = [](const std::string& statusLine, const std::string& partial) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n" +
           partial;
  };
  const struct {
    const char* name;
    std::string response;
    bool activation;
    std::string want;  // empty: a transport failure without our prefix
  } cases[] = {
      {"resolve, error member", cut("404 Not Found", R"({"error":"setup code not found"})"), false,
       "resolve failed with status 404: setup code not found"},
      {"resolve, text", cut("502 Bad Gateway", "  upstream down\n"), false,
       "resolve failed with status 502: upstream down"},
      {"resolve, nothing read", cut("500 Internal Server Error", ""), false,
       "resolve failed with status 500"},
      {"activation, error member", cut("403 Forbidden", R"({"error":"token expired"})"), true,
       "activation failed with status 403: token expired"},
      {"activation, half an object", cut("403 Forbidden", R"({"error":"tok)"), true,
       "activation failed with status 403"},
      {"resolve, success", cut("200 OK", R"({"token":"t","organizationId":"o"})"), false, ""},
      {"activation, success", cut("200 OK", R"({"managementToken":"m"})"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedPeer peer(c.response, testsupport::ScriptedPeer::After::Close);
    ASSERT_TRUE(peer.ok());
    std::string message;
    if (c.activation) {
      auto a = ActivateSetup(peer.BaseURL(), kCode, "act", 30223, 9090, nullptr);
      ASSERT_FALSE(a);
      message = a.error().message();
    } else {
      auto r = ResolveSetup(peer.BaseURL(), kCode);
      ASSERT_FALSE(r);
      message = r.error().message();
    }
    if (c.want.empty()) {
      EXPECT_NE(message.find("transfer closed"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.want);
    }
  }
}

TEST_F(ResolveTest, ActivationPortOutsideTheRangeIsRefused) {
  const struct {
    std::string port;
    int64_t want;  // 0: refused
  } cases[] = {{"65535", 65535}, {"-1", 9090}, {"65536", 0}, {"4294976386", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string body = R"({"managementToken":"m","managementPort":)" + c.port + "}";
    testsupport::ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\n\r\n" + body,
                                   testsupport::ScriptedPeer::After::Close);
    auto a = ActivateSetup(peer.BaseURL(), kCode, "act", 30223, 9090, nullptr);
    if (c.want == 0) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), "activation response managementPort " + c.port + " is outside 1-65535");
    } else {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->ManagementPort, c.want);
    }
  }
}

TEST_F(ResolveTest, ActivatesWithTheCloudsTokenAndPort) {
  const auto code = *cloud->Code(kCode);
  auto got = ActivateSetup(cloud->BaseURL(), kCode, code.ActivationToken, 30223, 9090, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Success);
  EXPECT_EQ(got->Status, "activated");
  EXPECT_EQ(got->ManagementToken, code.ManagementToken);
  EXPECT_EQ(got->ManagementPort, 9090);
}

TEST_F(ResolveTest, ActivationAnswerShapes) {
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* wantError;  // nullptr: success
    const char* wantToken = "";
    int64_t wantPort = 0;
  } cases[] = {
      {"port given", 200, R"({"success":true,"managementToken":"mt","managementPort":9191})", nullptr, "mt", 9191},
      {"299 success", 299, R"({"managementToken":"mt","managementPort":9191})", nullptr, "mt", 9191},
      {"port missing", 200, R"({"managementToken":"mt"})", nullptr, "mt", 9090},
      {"port zero", 200, R"({"managementToken":"mt","managementPort":0})", nullptr, "mt", 9090},
      {"port negative", 200, R"({"managementToken":"mt","managementPort":-1})", nullptr, "mt", 9090},
      {"token kept as received", 200, R"({"managementToken":"  mt  "})", nullptr, "  mt  ", 9090},
      {"token blank", 200, R"({"managementToken":"   ","managementPort":9191})",
       "activation response did not include managementToken"},
      {"token missing", 200, R"({"success":true})", "activation response did not include managementToken"},
      {"empty body", 200, "", "activation response did not include managementToken"},
      {"null body", 200, "null", "activation response did not include managementToken"},
      {"not JSON", 200, "ok!", "parse activation response: parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      // The parser's message never quotes the answer, which may hold the token.
      {"token cut short", 200, R"({"managementToken":"mt-secret-value)",
       "parse activation response: parse error at line 1, column 36: syntax error while parsing value - invalid string: missing closing quote"},
      {"wrong type", 200, R"({"managementToken":5})",
       "parse activation response: json: cannot unmarshal number into field managementToken of type string"},
      // Failures quote only a non-blank error member; a raw body is never quoted.
      {"error member", 404, R"({"error":" code already used "})", "activation failed with status 404:  code already used "},
      {"300 is failure", 300, R"({"error":"moved"})", "activation failed with status 300: moved"},
      {"blank error member", 409, R"({"error":"  "})", "activation failed with status 409"},
      {"no error member", 409, R"({"status":"conflict"})", "activation failed with status 409"},
      {"raw text", 500, "internal details", "activation failed with status 500"},
      {"empty failure body", 503, "", "activation failed with status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/api/activated", c.status, c.body);
    auto got = ActivateSetup(cloud->BaseURL(), kCode, "act", 30223, 9090, nullptr);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ManagementToken, c.wantToken);
      EXPECT_EQ(got->ManagementPort, c.wantPort);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST_F(ResolveTest, ActivationBodyLeavesOutEmptyMembers) {
  const OpenDentalMetadata both{"RK-1", "Smile & <Co>", "/x"};
  const OpenDentalMetadata titleOnly{"", "Title", ""};
  const OpenDentalMetadata keyOnly{"RK-2", "", ""};
  const struct {
    const char* name;
    int64_t detected;
    int64_t management;
    const OpenDentalMetadata* metadata;
    const char* wantBody;
  } cases[] = {
      {"no metadata", 30223, 9090, nullptr,
       R"({"code":"C","activationToken":"A","detectedPort":30223,"managementPort":9090})"},
      {"zero ports", 0, 0, nullptr, R"({"code":"C","activationToken":"A","detectedPort":0})"},
      {"full metadata, HTML characters escaped", 30222, 9090, &both,
       R"({"code":"C","activationToken":"A","detectedPort":30222,"managementPort":9090,)"
       R"("registrationKey":"RK-1","practiceTitle":"Smile \u0026 \u003cCo\u003e"})"},
      {"title only", 30223, 9090, &titleOnly,
       R"({"code":"C","activationToken":"A","detectedPort":30223,"managementPort":9090,"practiceTitle":"Title"})"},
      {"key only", 30223, 0, &keyOnly,
       R"({"code":"C","activationToken":"A","detectedPort":30223,"registrationKey":"RK-2"})"},
  };
  Answer("/api/activated", 200, R"({"managementToken":"mt"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ActivateSetup(cloud->BaseURL(), "C", "A", c.detected, c.management, c.metadata));
    auto reqs = cloud->RequestsTo("/api/activated");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().Body, c.wantBody);
    EXPECT_EQ(reqs.back().Header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs.back().Header("Authorization"));
  }
}

}  // namespace
}  // namespace connector
