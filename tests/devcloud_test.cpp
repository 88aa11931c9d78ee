#include "tools/devcloud/devcloud_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/http_client.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

extern char** environ;

namespace devcloud {
namespace {

using namespace std::chrono_literals;
using connector::HttpClient;
using connector::Json;

Json GetJSON(const std::string& url) {
  HttpClient client(5s);
  auto resp = client.Get(url);
  EXPECT_TRUE(resp);
  if (!resp) return nullptr;
  auto doc = connector::ParseJSON(resp->body);
  EXPECT_TRUE(doc) << resp->body;
  return doc ? *doc : Json(nullptr);
}

TEST(DevcloudScenarioTest, ParsesCodesReleaseTunnelClientAndFaults) {
  auto s = ParseScenario(R"({
    "seed": 7,
    "codes": [{"code": "ELVO-AAAA-BBBBBBBB", "practiceName": "Smile", "customerKeyStatus": "unprovisioned",
               "managementPort": 0, "validateOkAfter": 3}],
    "release": {"version": "2026.07.03-164358", "file": "/tmp/r.exe", "sha256": ""},
    "tunnelClient": {"file": "/tmp/c.exe"},
    "faults": {"/api/resolve": {"status": 503, "body": "", "times": 2},
               "/api/version": {"delayMs": 10, "body": {"error": "inline"}}}
  })");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Seed, 7u);
  ASSERT_EQ(s->Codes.size(), 1u);
  EXPECT_EQ(s->Codes[0].Code, "ELVO-AAAA-BBBBBBBB");
  EXPECT_EQ(s->Codes[0].PracticeName, "Smile");
  EXPECT_EQ(s->Codes[0].CustomerKeyStatus, "unprovisioned");
  EXPECT_EQ(s->Codes[0].ManagementPort, 0);
  EXPECT_EQ(s->Codes[0].ValidateOkAfter, 3);
  ASSERT_TRUE(s->Release);
  EXPECT_EQ(s->Release->Version, "2026.07.03-164358");
  EXPECT_EQ(s->Release->SHA256, "");
  ASSERT_TRUE(s->TunnelClient);
  EXPECT_EQ(s->TunnelClient->Path, "/cloudflared/cloudflared-windows-amd64.exe");
  EXPECT_EQ(s->Faults.at("/api/resolve").Status, 503);
  EXPECT_EQ(s->Faults.at("/api/resolve").Body, "");
  EXPECT_EQ(s->Faults.at("/api/resolve").Times, 2);
  EXPECT_EQ(s->Faults.at("/api/version").Body, R"({"error":"inline"})");

  EXPECT_FALSE(ParseScenario(R"({"codes": [{"practiceName": "no code"}]})"));
  EXPECT_FALSE(ParseScenario(R"({"faults": {"/x": {"status": "500"}}})"));
  EXPECT_FALSE(ParseScenario("[]"));
}

TEST(DevcloudServerTest, TokensAreDeterministicPerSeed) {
  auto tokens = [](std::optional<uint64_t> seed) {
    Scenario s;
    s.Seed = seed;
    s.Codes.push_back(SetupCode{.Code = "ELVO-AAAA-BBBBBBBB"});
    Server srv(std::move(s));
    return *srv.Code("ELVO-AAAA-BBBBBBBB");
  };
  const SetupCode a = tokens(1), b = tokens(1), c = tokens(2);
  EXPECT_EQ(a.Token, b.Token);
  EXPECT_EQ(a.ActivationToken, b.ActivationToken);
  EXPECT_EQ(a.ManagementToken, b.ManagementToken);
  EXPECT_EQ(a.CustomerKey, b.CustomerKey);
  EXPECT_NE(a.Token, c.Token);
  EXPECT_NE(a.Token, a.ActivationToken);
  EXPECT_FALSE(a.OrganizationID.empty());
  EXPECT_FALSE(a.TunnelHostname.empty());
}

TEST(DevcloudServerTest, FaultsApplyForTheirNumberOfRequests) {
  Server srv;
  ASSERT_TRUE(srv.Start());
  srv.SetFault("/api/resolve", Fault{.Status = 502, .Body = "bad gateway", .Times = 2});
  HttpClient client(5s);
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(client.PostJSON(srv.BaseURL() + "/api/resolve", "{}")->status);
  EXPECT_EQ(statuses, (std::vector<long>{502, 502, 404}));
  EXPECT_EQ(srv.RequestsTo("/api/resolve").size(), 3u);
}

TEST(DevcloudServerTest, DevEndpointsReportHeartbeatsAndTakeFaults) {
  Server srv;
  ASSERT_TRUE(srv.Start());
  HttpClient client(5s);
  ASSERT_TRUE(client.PostJSON(srv.BaseURL() + "/api/heartbeat", R"({"orgId":"o","b":1})"));
  Json beats = GetJSON(srv.BaseURL() + "/_dev/heartbeats");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(connector::EncodeJSON(beats[0]), R"({"orgId":"o","b":1})");

  auto set = client.PostJSON(srv.BaseURL() + "/_dev/faults", R"({"/api/heartbeat":{"status":418,"body":"tea"}})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  auto hb = client.PostJSON(srv.BaseURL() + "/api/heartbeat", "{}");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 418);
  EXPECT_EQ(hb->body, "tea");

  Json reqs = GetJSON(srv.BaseURL() + "/_dev/requests");
  ASSERT_EQ(reqs.size(), 2u);  // the devcloud's own endpoints are not recorded
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["path"], "/api/heartbeat");
  EXPECT_EQ(reqs[1]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(reqs[1]["headers"].contains("REMOTE_ADDR"));

  ASSERT_TRUE(client.PostJSON(srv.BaseURL() + "/_dev/faults/clear", ""));
  EXPECT_EQ(client.PostJSON(srv.BaseURL() + "/api/heartbeat", "{}")->status, 200);
}

TEST(DevcloudServerTest, ServesTheTunnelClientWithItsDigest) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("cloudflared.exe");
  ASSERT_TRUE(connector::WriteFile(file, std::string(200000, 'c'), 0755));
  Scenario s;
  s.TunnelClient = FileDownload{.File = file};
  Server srv(std::move(s));
  ASSERT_TRUE(srv.Start());
  EXPECT_EQ(srv.TunnelClientSHA256(), *connector::Sha256Hex(std::string(200000, 'c')));

  // A redirect first, as release hosts do.
  srv.SetFault("/dl", Fault{.RedirectTo = srv.TunnelClientURL()});
  HttpClient client(5s);
  auto resp = client.Get(srv.BaseURL() + "/dl");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body.size(), 200000u);

  Json info = GetJSON(srv.BaseURL() + "/_dev/info");
  EXPECT_EQ(info["tunnelClient"]["url"], srv.TunnelClientURL());
  EXPECT_EQ(info["tunnelClient"]["sha256"], srv.TunnelClientSHA256());
}

TEST(DevcloudCommandTest, StartsOnAFreePortAndReportsItThroughTheReadyFile) {
  testsupport::TempDir dir;
  const std::string scenario = dir.Join("scenario.json");
  ASSERT_TRUE(connector::WriteFile(
      scenario, R"({"seed": 3, "codes": [{"code": "ELVO-CLIX-00000001", "practiceName": "Cli Dental"}]})", 0644));
  const std::string ready = dir.Join("port");
  std::vector<std::string> args = {DEVCLOUD_EXE, "--port", "0", "--ready-file", ready, "--scenario", scenario};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, DEVCLOUD_EXE, nullptr, nullptr, argv.data(), environ), 0);

  ASSERT_TRUE(testsupport::Eventually([&] { return connector::FileExists(ready); }));
  const std::string port = connector::TrimSpace(connector::ReadFile(ready).value_or(""));
  ASSERT_FALSE(port.empty());
  {
    HttpClient client(5s);
    auto resp = client.PostJSON("http://127.0.0.1:" + port + "/api/resolve", R"({"code":"ELVO-CLIX-00000001"})");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_NE(resp->body.find(R"("practiceName":"Cli Dental")"), std::string::npos);
  }

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace devcloud
