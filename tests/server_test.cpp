#include "internal/connector/server.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connector/http_server.h"
#include "internal/connector/timing.h"
#include "internal/connector/version.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::RawHttpExchange;

const std::string kToken = "s3cr3t-Management-Token_0123456789";
const std::string kBearer = "Bearer " + kToken;
const std::string kUnauthorized = R"({"error":"Unauthorized"})";
const std::string kMethodNotAllowed = R"({"error":"Method not allowed"})";
const std::string kNotFound = "404 page not found\n";
const std::string kInvalidJSON = R"({"error":"Invalid JSON body"})";
const std::string kNotAbsolute = R"({"error":"imagesRoot must be an absolute Windows path"})";
const std::string kConfigured = R"({"imagesRootConfigured":true,"ok":true})";

// One daemon's worth of shared objects around a management server, in a temp install root whose
// agent.json holds the configuration.
struct Env {
  testsupport::TempDir dir;
  AgentConfig cfg;
  std::unique_ptr<Logger> logger;
  DaemonState state;
  std::unique_ptr<ManagementServer> server;

  explicit Env(std::string imagesRoot = "") {
    cfg.Code = "SETUP-CODE-1";
    cfg.OrganizationID = "org_7";
    cfg.PracticeName = "Smile <&> Dental";
    cfg.APIBase = "https://api.example.test";
    cfg.ManagementToken = kToken;
    cfg.ManagementPort = testsupport::FreeLoopbackPort();
    cfg.TunnelHostname = "p7.tunnel.example";
    cfg.TargetPort = 30223;
    cfg.BinaryPath = dir.path() + "/bin/elvoconnect.exe";
    cfg.ImagesRoot = std::move(imagesRoot);
    AgentConfig onDisk = cfg;
    if (!SaveAgentConfig(dir.path(), &onDisk)) throw std::runtime_error("save");
    cfg = onDisk;
    auto l = Logger::NewDaemonLogger(dir.path());
    if (!l) throw std::runtime_error(l.error().message());
    logger = std::move(*l);
    auto s = ManagementServer::NewManagementServer(cfg, *logger, state, nullptr);
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
  }

  ServerResponse call(const std::string& method, const std::string& path,
                      const std::optional<std::string>& auth = kBearer, std::string body = "") {
    ServerRequest r = ServerRequest::WithBody(method, path, std::move(body));
    if (auth) r.headers.emplace_back("Authorization", *auth);
    ServerResponse w;
    server->Dispatch(r, w);
    return w;
  }

  std::string configFile() const { return dir.path() + "/config/agent.json"; }
  std::string configBytes() const { return testsupport::ReadWholeFile(configFile()); }
  std::vector<std::string> eventMessages() {
    std::vector<std::string> out;
    for (const auto& e : state.Snapshot(cfg).Events.value_or(std::vector<RuntimeEvent>{})) {
      out.push_back(e.Level + " " + e.Message);
    }
    return out;
  }
};

// A management server running on its own thread, stopped (through its stop signal) when the
// object goes away.
class RunningServer {
 public:
  RunningServer(ManagementServer& server, int port) : port_(port) {
    thread_ = std::jthread([this, &server] { result_ = server.Run(stop_.get_token()); });
    for (int i = 0; i < 500; ++i) {
      if (RawConnection(port_).ok()) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "server did not come up on port " << port_;
  }
  ~RunningServer() { (void)Stop(); }
  Status Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  int port_;
  std::stop_source stop_;
  std::jthread thread_;
  Status result_;
};

std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& body = "",
                    bool withLength = true) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (withLength && (!body.empty() || method == "POST")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// ---- authentication and routing, without sockets ---------------------------------------------

// The socket layer takes the port modulo 65536: 70000 would quietly listen on 4464.
TEST(ManagementServerPort, OutsideTheRangeIsRefused) {
  Env env;
  for (const int port : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(port);
    AgentConfig cfg = env.cfg;
    cfg.ManagementPort = port;
    auto s = ManagementServer::NewManagementServer(cfg, *env.logger, env.state, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("management port {} is outside 1-65535", port));
  }
}

TEST(ManagementRoutes, TokenCheckAndRouteTable) {
  Env env;
  const std::string health = R"({"ok":true,"version":")" + CurrentVersion() + R"("})";
  std::string flipped = kToken;
  flipped.back() = 'X';
  std::string firstFlipped = kToken;
  firstFlipped.front() = 'S';
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> auth;
    int status;
    std::string body;
  } cases[] = {
      // every route sits behind the token, checked before the method
      {"no token", "GET", "/mgmt/health", std::nullopt, 401, kUnauthorized},
      {"no token, wrong method", "DELETE", "/mgmt/health", std::nullopt, 401, kUnauthorized},
      {"no token on an action", "POST", "/mgmt/restart", std::nullopt, 401, kUnauthorized},
      {"no token on photos", "GET", "/mgmt/patient-photo", std::nullopt, 401, kUnauthorized},
      {"empty header", "GET", "/mgmt/status", "", 401, kUnauthorized},
      {"lower-case scheme", "GET", "/mgmt/health", "bearer " + kToken, 401, kUnauthorized},
      {"upper-case scheme", "GET", "/mgmt/health", "BEARER " + kToken, 401, kUnauthorized},
      {"no space", "GET", "/mgmt/health", "Bearer" + kToken, 401, kUnauthorized},
      {"tab instead of space", "GET", "/mgmt/health", "Bearer\t" + kToken, 401, kUnauthorized},
      {"other scheme", "GET", "/mgmt/health", "Basic " + kToken, 401, kUnauthorized},
      {"scheme only", "GET", "/mgmt/health", "Bearer ", 401, kUnauthorized},
      {"scheme and spaces", "GET", "/mgmt/health", "Bearer     ", 401, kUnauthorized},
      {"one byte short", "GET", "/mgmt/health", "Bearer " + kToken.substr(0, kToken.size() - 1), 401, kUnauthorized},
      {"one byte long", "GET", "/mgmt/health", kBearer + "9", 401, kUnauthorized},
      {"last byte differs", "GET", "/mgmt/health", "Bearer " + flipped, 401, kUnauthorized},
      {"first byte differs", "GET", "/mgmt/health", "Bearer " + firstFlipped, 401, kUnauthorized},
      {"token twice", "GET", "/mgmt/health", kBearer + " " + kToken, 401, kUnauthorized},
      {"surrounding spaces", "GET", "/mgmt/health", "  Bearer   " + kToken + " \t ", 200, health},
      // methods per route
      {"health", "GET", "/mgmt/health", kBearer, 200, health},
      {"health POST", "POST", "/mgmt/health", kBearer, 405, kMethodNotAllowed},
      {"health HEAD", "HEAD", "/mgmt/health", kBearer, 405, kMethodNotAllowed},
      {"health lower-case get", "get", "/mgmt/health", kBearer, 405, kMethodNotAllowed},
      {"status PUT", "PUT", "/mgmt/status", kBearer, 405, kMethodNotAllowed},
      {"logs POST", "POST", "/mgmt/logs", kBearer, 405, kMethodNotAllowed},
      {"config DELETE", "DELETE", "/mgmt/config", kBearer, 405, kMethodNotAllowed},
      {"config PATCH", "PATCH", "/mgmt/config", kBearer, 405, kMethodNotAllowed},
      {"restart GET", "GET", "/mgmt/restart", kBearer, 405, kMethodNotAllowed},
      {"restart lower-case post", "post", "/mgmt/restart", kBearer, 405, kMethodNotAllowed},
      {"repair PUT", "PUT", "/mgmt/repair", kBearer, 405, kMethodNotAllowed},
      {"update GET", "GET", "/mgmt/update", kBearer, 405, kMethodNotAllowed},
      {"photo POST", "POST", "/mgmt/patient-photo", kBearer, 405, kMethodNotAllowed},
      {"photo HEAD", "HEAD", "/mgmt/patient-photo", kBearer, 405, kMethodNotAllowed},
      // the photo route past the token (its own tests are in patient_photo_test.cpp; the remote
      // actions' in remote_actions_test.cpp)
      {"photo without a path", "GET", "/mgmt/patient-photo", kBearer, 400, R"({"error":"A filePath is required"})"},
      // anything outside the table: the plain 404, token or not
      {"trailing slash", "GET", "/mgmt/health/", kBearer, 404, kNotFound},
      {"trailing slash, no token", "GET", "/mgmt/health/", std::nullopt, 404, kNotFound},
      {"other case", "GET", "/mgmt/Health", kBearer, 404, kNotFound},
      {"doubled slash", "GET", "/mgmt//health", kBearer, 404, kNotFound},
      {"prefix only", "GET", "/mgmt", kBearer, 404, kNotFound},
      {"root", "GET", "/", std::nullopt, 404, kNotFound},
      {"dot segment", "GET", "/mgmt/./health", kBearer, 404, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerResponse w = env.call(c.method, c.path, c.auth);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Header("Content-Type"),
              c.status == 404 ? "text/plain; charset=utf-8" : "application/json");
  }
  // None of this reached the log or the journal, the token least of all.
  EXPECT_EQ(testsupport::ReadWholeFile(env.logger->Path()), "");
  EXPECT_TRUE(env.eventMessages().empty());
}

// Which requests the HTTP server answers on its event loop and which go to its handler threads:
// refusals and answers from memory never wait for a thread (a local program without the token must
// not be able to take them all), and nothing that may wait runs on the loop.
TEST(ManagementRoutes, RefusalsAndMemoryAnswersRunOnTheLoopAndEverythingThatWaitsOnTheHandlerThreads) {
  Env env;
  using Run = RequestPlan::Run;
  const struct {
    const char* method;
    const char* path;
    bool token;
    Run run;
    std::optional<size_t> body;
  } cases[] = {
      // Refused before any handler: unknown paths and missing tokens, whatever the route.
      {"GET", "/mgmt/nope", true, Run::Inline, std::nullopt},
      {"GET", "/mgmt/health/", true, Run::Inline, std::nullopt},
      {"POST", "/mgmt/repair", false, Run::Inline, std::nullopt},
      {"POST", "/mgmt/config", false, Run::Inline, std::nullopt},
      {"GET", "/mgmt/patient-photo", false, Run::Inline, std::nullopt},
      // Answers from memory.
      {"GET", "/mgmt/health", true, Run::Inline, std::nullopt},
      {"GET", "/mgmt/status", true, Run::Inline, std::nullopt},
      {"GET", "/mgmt/config", true, Run::Inline, std::nullopt},
      // Work that may wait: the disk, a tool, the network, a save.
      {"GET", "/mgmt/logs", true, Run::Pool, std::nullopt},
      {"POST", "/mgmt/restart", true, Run::Pool, std::nullopt},
      {"POST", "/mgmt/repair", true, Run::Pool, std::nullopt},
      {"POST", "/mgmt/update", true, Run::Pool, std::nullopt},
      {"GET", "/mgmt/patient-photo", true, Run::Pool, std::nullopt},
      {"GET", "/mgmt/diagnostics", true, Run::Pool, std::nullopt},
      {"POST", "/mgmt/config", true, Run::Pool, kConfigBodyLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.token ? " with token" : " without token"));
    ServerRequest head;
    head.method = c.method;
    head.path = c.path;
    if (c.token) head.headers.emplace_back("Authorization", kBearer);
    const RequestPlan plan = env.server->Plan(head);
    EXPECT_EQ(plan.run, c.run);
    EXPECT_EQ(plan.readBody, c.body);
  }
}

TEST(ManagementRoutes, OnlyTheFirstAuthorizationHeaderCounts) {
  Env env;
  ServerRequest r = ServerRequest::WithBody("GET", "/mgmt/health", "");
  r.headers = {{"authorization", "Bearer wrong"}, {"Authorization", kBearer}};
  ServerResponse w;
  env.server->Dispatch(r, w);
  EXPECT_EQ(w.status, 401);

  r.headers = {{"AUTHORIZATION", kBearer}, {"Authorization", "Bearer wrong"}};
  w = ServerResponse{};
  env.server->Dispatch(r, w);
  EXPECT_EQ(w.status, 200);
}

TEST(ManagementRoutes, ConfiguredTokenIsTrimmedAndNeverEmpty) {
  const struct {
    std::string configured;
    std::string presented;
    bool matches;
  } cases[] = {
      {kToken, kToken, true},
      {"  " + kToken + "\n", kToken, true},
      {kToken, kToken + " ", false},  // the check itself does not trim what it is given
      {"", "", false},
      {"   ", "", false},
      {"a", "", false},
      {"a", "b", false},
      {"\xc3\xa4", "\xc3\xa4", true},
      {"\xc3\xa4", "\xc3\xa5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + "|" + c.presented);
    Env env;
    env.cfg.ManagementToken = c.configured;
    EXPECT_EQ(env.server->managementTokenMatches(c.presented), c.matches);
  }
}

TEST(ManagementRoutes, StatusAndConfigDocuments) {
  Env env("D:\\Images");
  env.state.addEvent("WARN", "something happened", env.logger.get());
  env.state.updateCloudflaredRunning(true);

  const ServerResponse status = env.call("GET", "/mgmt/status");
  ASSERT_EQ(status.status, 200);
  auto doc = ParseJSON(status.body);
  ASSERT_TRUE(doc);
  Json expected = ToJson(env.state.Snapshot(env.cfg));
  (*doc)["uptimeSeconds"] = 0;
  expected["uptimeSeconds"] = 0;
  EXPECT_EQ(*doc, expected);
  EXPECT_EQ((*doc)["events"][0]["message"], "something happened");

  const ServerResponse config = env.call("GET", "/mgmt/config");
  ASSERT_EQ(config.status, 200);
  EXPECT_EQ(config.body,
            R"({"organizationId":"org_7","practiceName":"Smile \u003c\u0026\u003e Dental",)"
            R"("tunnelHostname":"p7.tunnel.example","targetPort":30223,"managementPort":)" +
                std::to_string(env.cfg.ManagementPort) + R"(,"installRoot":")" + env.dir.path() +
                R"(","version":")" + CurrentVersion() + R"("})");

  // Neither document shows the token, the setup code, the API base or the images folder.
  for (const std::string& body : {status.body, config.body}) {
    for (const std::string& hidden : {kToken, std::string("SETUP-CODE-1"), std::string("api.example.test"),
                                     std::string("Images")}) {
      EXPECT_EQ(body.find(hidden), std::string::npos) << hidden;
    }
  }
}

TEST(ManagementRoutes, LogsServeTheTailOfTheCurrentFile) {
  Env env;
  for (int i = 0; i < 250; ++i) env.logger->Info("line " + std::to_string(i));
  ServerResponse w = env.call("GET", "/mgmt/logs");
  ASSERT_EQ(w.status, 200);
  auto doc = ParseJSON(w.body);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["lines"].size(), 200u);
  EXPECT_NE((*doc)["lines"][0].get<std::string>().find("[INFO] line 50"), std::string::npos);
  EXPECT_NE((*doc)["lines"][199].get<std::string>().find("[INFO] line 249"), std::string::npos);

  // Right after a rotation only the fresh file's lines are served.
  {
    std::ofstream grow(env.logger->Path(), std::ios::app | std::ios::binary);
    grow << std::string(static_cast<size_t>(Logger::kDaemonMaxBytes), 'x') << "\n";
  }
  env.logger->Info("first after rotation");
  w = env.call("GET", "/mgmt/logs");
  doc = ParseJSON(w.body);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["lines"].size(), 1u);
  EXPECT_NE((*doc)["lines"][0].get<std::string>().find("first after rotation"), std::string::npos);

  // An empty file gives an empty list; a missing one the read error.
  std::ofstream(env.logger->Path(), std::ios::trunc).close();
  EXPECT_EQ(env.call("GET", "/mgmt/logs").body, R"({"lines":[]})");
  fs::remove(env.logger->Path());
  w = env.call("GET", "/mgmt/logs");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error":"open )" + env.logger->Path() + R"(: no such file or directory"})");
}

TEST(ManagementRoutes, RespondJSON) {
  ServerResponse w;
  respondJSON(w, 418, sortedObject({{"zeta", "<b>&</b>"}, {"alpha", 1}, {"mid", Json::array()}}));
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"alpha":1,"mid":[],"zeta":"\u003cb\u003e\u0026\u003c/b\u003e"})");

  respondEncoded(w, 200, std::unexpected(Error("cannot encode")));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "{\"error\":\"Internal error\"}\n");
}

// ---- configuration updates --------------------------------------------------------------------

TEST(ConfigUpdate, AcceptsAbsoluteWindowsFolders) {
  const struct {
    const char* name;
    std::string body;
    std::string stored;
  } cases[] = {
      {"drive path", R"({"imagesRoot":"D:\\Images"})", "D:\\Images"},
      {"trimmed, otherwise as received", R"({"imagesRoot":"  d:/images/./x/ \t"})", "d:/images/./x/"},
      {"UNC path", R"({"imagesRoot":"\\\\srv\\share\\Röntgen"})", "\\\\srv\\share\\Röntgen"},
      {"key in other case", R"({"IMAGESROOT":"D:\\x"})", "D:\\x"},
      {"unknown keys ignored", R"({"other":{"a":[1]},"imagesRoot":"D:\\x","n":null})", "D:\\x"},
      {"later duplicate wins", R"({"imagesRoot":"D:\\a","imagesRoot":"D:\\b"})", "D:\\b"},
      {"what follows the first value is not read", R"({"imagesRoot":"D:\\x"} trailing {"imagesRoot":5})", "D:\\x"},
      {"white space around", " \n{\"imagesRoot\" : \"D:\\\\x\"}\n", "D:\\x"},
      {"complete within the limit, longer body",
       R"({"imagesRoot":"D:\\x"})" + std::string(20000, ' ') + "garbage", "D:\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const ServerResponse w = env.call("POST", "/mgmt/config", kBearer, c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kConfigured);
    EXPECT_EQ(env.server->ImagesRoot(), c.stored);
    AgentConfig expected = env.cfg;
    expected.ImagesRoot = c.stored;
    EXPECT_EQ(env.configBytes(), EncodeAgentConfig(expected));
    EXPECT_EQ(env.eventMessages(), std::vector<std::string>{"INFO imagesRoot provisioned via management API"});
    EXPECT_NE(testsupport::ReadWholeFile(env.logger->Path()).find("[INFO] imagesRoot provisioned via management API\n"),
              std::string::npos);
  }
}

TEST(ConfigUpdate, RefusesBadBodiesAndChangesNothing) {
  const std::string padPrefix = R"({"imagesRoot":"D:\\x","pad":")";
  const std::string padSuffix = R"("})";
  // A value that ends exactly at the limit is read; one byte more and it is cut.
  const std::string exact = padPrefix + std::string(kConfigBodyLimit - padPrefix.size() - padSuffix.size(), 'p') + padSuffix;
  ASSERT_EQ(exact.size(), kConfigBodyLimit);
  const std::string tooLong = padPrefix + std::string(kConfigBodyLimit - padPrefix.size() - padSuffix.size() + 1, 'p') + padSuffix;
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string response;
  } cases[] = {
      {"value ends at the limit", exact, 200, kConfigured},
      {"value cut by the limit", tooLong, 400, kInvalidJSON},
      {"empty object", "{}", 400, kNotAbsolute},
      {"empty string", R"({"imagesRoot":""})", 400, kNotAbsolute},
      {"blank string", R"({"imagesRoot":"  \t "})", 400, kNotAbsolute},
      {"null member", R"({"imagesRoot":null})", 400, kNotAbsolute},
      {"null document", "null", 400, kNotAbsolute},
      {"relative", R"({"imagesRoot":"Images"})", 400, kNotAbsolute},
      {"drive root", R"({"imagesRoot":"C:\\"})", 400, kNotAbsolute},
      {"drive-relative", R"({"imagesRoot":"C:Images"})", 400, kNotAbsolute},
      {"parent step", R"({"imagesRoot":"C:\\a\\..\\b"})", 400, kNotAbsolute},
      {"stream name", R"({"imagesRoot":"C:\\a:b"})", 400, kNotAbsolute},
      {"number", R"({"imagesRoot":5})", 400, kInvalidJSON},
      {"list", R"({"imagesRoot":["D:\\x"]})", 400, kInvalidJSON},
      {"bool", R"({"imagesRoot":true})", 400, kInvalidJSON},
      {"array document", R"([{"imagesRoot":"D:\\x"}])", 400, kInvalidJSON},
      {"string document", R"("D:\\x")", 400, kInvalidJSON},
      {"empty body", "", 400, kInvalidJSON},
      {"cut short", R"({"imagesRoot":"D:\\x")", 400, kInvalidJSON},
      {"not JSON", "imagesRoot=D:\\x", 400, kInvalidJSON},
      {"bad escape", R"({"imagesRoot":"D:\x"})", 400, kInvalidJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env("E:\\Before");
    const std::string before = env.configBytes();
    const ServerResponse w = env.call("POST", "/mgmt/config", kBearer, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.response);
    if (c.status != 200) {
      EXPECT_EQ(env.server->ImagesRoot(), "E:\\Before");
      EXPECT_EQ(env.configBytes(), before);
      EXPECT_TRUE(env.eventMessages().empty());
    }
  }
}

// The service runs as the system account: a drive mapped at a user's logon does not exist for it,
// and a share is reached as the computer account. A folder it cannot use is refused with a message
// that says so (here on a simulated machine, WINSIM_DRIVES naming its drives and shares); the
// advice about shares and the computer account only where a drive or a share is the matter, not
// for a local folder that is simply not there.
TEST(ConfigUpdate, RefusesAFolderTheServiceCannotUse) {
  testsupport::TempDir machine;
  fs::create_directories(machine.Join("c/OpenDentImages"));
  fs::create_directories(machine.Join("nas/Photos"));
  std::ofstream(machine.Join("c/OpenDentImages/notes.txt")) << "not a folder";
  testsupport::ScopedEnv drives("WINSIM_DRIVES", "c:=" + machine.Join("c") + ";\\\\nas\\xray=" + machine.Join("nas"));
  const std::string useUNC = "use a UNC path (\\\\server\\share\\folder) that the computer account can read";
  const std::string notOnDrive =
      "imagesRoot is on a drive the background service cannot use (no drive of this computer): the service runs as "
      "the computer's system account, which has no drives mapped at a user's logon; " + useUNC;
  const auto notOpened = [&](const std::string& reason) {
    return "imagesRoot cannot be opened by the background service (" + reason +
           "): the service runs as the computer's system account, which reaches other computers' shares as the "
           "computer account; " + useUNC;
  };
  const struct {
    const char* name;
    std::string root;
    int status;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a drive mapped at a user's logon", "Z:\\OpenDentImages", 400, notOnDrive},
      {"a folder that does not exist", "C:\\Missing", 400, "imagesRoot does not exist on this computer"},
      {"a folder under one that does not exist", "C:\\Missing\\Photos", 400,
       "imagesRoot does not exist on this computer"},
      {"a file, not a folder", "C:\\OpenDentImages\\notes.txt", 400,
       "imagesRoot cannot be opened by the background service (not a directory)"},
      {"a share out of reach", "\\\\other\\share\\Photos", 400, notOpened("the network path was not found")},
      {"a folder missing on a share", "\\\\NAS\\XRay\\Missing", 400, notOpened("no such file or directory")},
      {"a local folder", "c:\\opendentimages", 200, ""},
      {"a folder on a share", "\\\\NAS\\XRay\\Photos", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env("E:\\Before");
    const std::string before = env.configBytes();
    const ServerResponse w = env.call("POST", "/mgmt/config", kBearer, Json{{"imagesRoot", c.root}}.dump());
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, kConfigured);
      EXPECT_EQ(env.server->ImagesRoot(), c.root);
      continue;
    }
    EXPECT_EQ(w.body, EncodeJSON(Json{{"error", c.error}}));
    EXPECT_EQ(env.server->ImagesRoot(), "E:\\Before");
    EXPECT_EQ(env.configBytes(), before);
    EXPECT_TRUE(env.eventMessages().empty());
  }
}

TEST(ConfigUpdate, UnchangedFolderWritesNothing) {
  for (const std::string body : {R"({"imagesRoot":"D:\\Images"})", R"({"imagesRoot":"  D:\\Images  "})"}) {
    SCOPED_TRACE(body);
    Env env("D:\\Images");
    std::ofstream(env.configFile(), std::ios::trunc) << "sentinel";
    const ServerResponse w = env.call("POST", "/mgmt/config", kBearer, body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kConfigured);
    EXPECT_EQ(env.configBytes(), "sentinel");
    EXPECT_TRUE(env.eventMessages().empty());
  }
  // Byte for byte: another letter case is a change.
  Env env("D:\\Images");
  EXPECT_EQ(env.call("POST", "/mgmt/config", kBearer, R"({"imagesRoot":"d:\\images"})").status, 200);
  EXPECT_EQ(env.server->ImagesRoot(), "d:\\images");
  EXPECT_EQ(env.eventMessages().size(), 1u);
}

TEST(ConfigUpdate, FailedSaveKeepsTheFolderInMemoryAndARetrySaves) {
  Env env("E:\\Before");
  const std::string before = env.configBytes();
  fs::create_directory(env.configFile() + ".tmp");  // the save cannot write its temporary file

  ServerResponse w = env.call("POST", "/mgmt/config", kBearer, R"({"imagesRoot":"D:\\New"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error":"Failed to persist config"})");
  EXPECT_EQ(env.server->ImagesRoot(), "D:\\New");  // in force until the daemon restarts
  EXPECT_EQ(env.configBytes(), before);
  ASSERT_EQ(env.eventMessages().size(), 1u);
  EXPECT_EQ(env.eventMessages()[0], "ERROR failed to persist imagesRoot: open " + env.configFile() +
                                        ".tmp: is a directory");

  // Memory is ahead of the file now; the same request again must not answer "saved" without
  // saving.
  w = env.call("POST", "/mgmt/config", kBearer, R"({"imagesRoot":"D:\\New"})");
  EXPECT_EQ(w.status, 500);
  fs::remove(env.configFile() + ".tmp");
  w = env.call("POST", "/mgmt/config", kBearer, R"({"imagesRoot":"D:\\New"})");
  EXPECT_EQ(w.status, 200);
  auto loaded = LoadAgentConfig(env.dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ImagesRoot, "D:\\New");
  EXPECT_EQ(env.eventMessages().back(), "INFO imagesRoot provisioned via management API");
}

TEST(ConfigUpdate, ConcurrentUpdatesLeaveTheFileHoldingWhatMemoryHolds) {
  Env env;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          const std::string body = fmt::format(R"({{"imagesRoot":"D:\\t{}\\{}"}})", t, i);
          const ServerResponse w = env.call("POST", "/mgmt/config", kBearer, body);
          EXPECT_EQ(w.status, 200) << w.body;
          // Readers meanwhile see one whole value or another.
          EXPECT_EQ(env.server->ImagesRoot().rfind("D:\\t", 0), 0u);
        }
      });
    }
  }
  auto loaded = LoadAgentConfig(env.dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->ImagesRoot, env.server->ImagesRoot());
  EXPECT_FALSE(fs::exists(env.configFile() + ".tmp"));
  EXPECT_EQ(env.eventMessages().size(), 50u);  // the journal holds the last 50 of 90 saves
}

// ---- the real server on loopback --------------------------------------------------------------

TEST(ManagementServerLoopback, ServesAndStopsOnTheSignal) {
  Env env;
  const int port = env.cfg.ManagementPort;
  {
    RunningServer running(*env.server, port);
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/mgmt/health", {{"Authorization", kBearer}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true,"version":")" + CurrentVersion() + R"("})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const Status st = running.Stop();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::ServerClosed));
  }
  // The port is free again.
  testsupport::PortHolder again(port);
  EXPECT_TRUE(again.ok());
}

TEST(ManagementServerLoopback, HostileRequestsGetExactAnswersAndTheServerKeepsServing) {
  Env env;
  const int port = env.cfg.ManagementPort;
  RunningServer running(*env.server, port);
  const std::string auth = "Authorization: " + kBearer;
  const std::string bigValid = R"({"imagesRoot":"D:\\Big"})" + std::string(1 << 20, ' ');
  const std::string bigCut = R"({"imagesRoot":"D:\\x","pad":")" + std::string(1 << 20, 'p') + R"("})";
  const struct {
    const char* name;
    std::string raw;
    int status;
    std::string body;  // "*": not compared
  } cases[] = {
      {"no token", request("GET", "/mgmt/health"), 401, kUnauthorized},
      {"lower-case bearer", request("GET", "/mgmt/health", {"Authorization: bearer " + kToken}), 401, kUnauthorized},
      {"Bearer without space", request("GET", "/mgmt/health", {"Authorization: Bearer" + kToken}), 401, kUnauthorized},
      {"token one byte short", request("GET", "/mgmt/health", {"Authorization: Bearer " + kToken.substr(1)}), 401, kUnauthorized},
      {"token one byte long", request("GET", "/mgmt/status", {auth + "x"}), 401, kUnauthorized},
      {"right token with spaces", request("GET", "/mgmt/health", {"Authorization:    Bearer    " + kToken + "   "}), 200, "*"},
      {"wrong method", request("POST", "/mgmt/health", {auth}), 405, kMethodNotAllowed},
      {"wrong method, no token", request("DELETE", "/mgmt/logs"), 401, kUnauthorized},
      {"TRACE without token", request("TRACE", "/mgmt/health"), 401, kUnauthorized},
      {"TRACE with token", request("TRACE", "/mgmt/health", {auth}), 405, kMethodNotAllowed},
      {"OPTIONS with token", request("OPTIONS", "/mgmt/config", {auth}), 405, kMethodNotAllowed},
      {"HEAD with token", request("HEAD", "/mgmt/health", {auth, "Connection: close"}), 405, ""},
      // Methods are case-sensitive tokens: any token is a method, and only the route's own is served.
      {"lower-case method", request("post", "/mgmt/restart", {auth}), 405, kMethodNotAllowed},
      {"lower-case method, no token", request("post", "/mgmt/restart"), 401, kUnauthorized},
      {"lower-case method with a body", request("post", "/mgmt/config", {auth, "Content-Length: 2"}, "{}", false),
       405, kMethodNotAllowed},
      {"unknown method", request("PROPFIND", "/mgmt/logs", {auth}), 405, kMethodNotAllowed},
      {"malformed range, no token", request("GET", "/mgmt/health", {"Range: bytes=x"}), 401, kUnauthorized},
      {"unknown method, unknown path", request("Get", "/mgmt/nope", {auth}), 404, kNotFound},
      {"method that is not a token", request("G(T", "/mgmt/health", {auth}), 400, ""},
      {"garbage request line", "HELLO\r\n\r\n", 400, ""},
      {"unknown path", request("GET", "/mgmt/nope", {auth}), 404, kNotFound},
      {"trailing slash", request("GET", "/mgmt/health/", {auth}), 404, kNotFound},
      {"line break in the path", request("GET", "/mgmt/health%0A", {auth}), 404, kNotFound},
      {"line break in a POST path", request("POST", "/mgmt/x%0D%0Ay", {auth}, "{}"), 404, kNotFound},
      {"query string", request("GET", "/mgmt/health?verbose=1", {auth}), 200, "*"},
      {"escaped path", request("GET", "/mgmt/%68ealth", {auth}), 200, "*"},
      {"wrong JSON type", request("POST", "/mgmt/config", {auth}, R"({"imagesRoot":5})"), 400, kInvalidJSON},
      {"empty images root", request("POST", "/mgmt/config", {auth}, R"({"imagesRoot":""})"), 400, kNotAbsolute},
      {"empty object", request("POST", "/mgmt/config", {auth}, "{}"), 400, kNotAbsolute},
      {"huge body, value complete early", request("POST", "/mgmt/config", {auth}, bigValid), 200, kConfigured},
      {"huge body, value cut by the limit", request("POST", "/mgmt/config", {auth}, bigCut), 400, kInvalidJSON},
      {"chunked body", request("POST", "/mgmt/config", {auth, "Transfer-Encoding: chunked"},
                               "16\r\n{\"imagesRoot\":\"D:\\\\C\"}\r\n0\r\n\r\n", false), 200, kConfigured},
      {"expect 100-continue", request("POST", "/mgmt/config", {auth, "Expect: 100-continue"}, R"({"imagesRoot":"D:\\E"})"),
       200, kConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = RawHttpExchange(port, c.raw);
    EXPECT_EQ(res.status, c.status) << res.raw.substr(0, 300);
    if (c.body != "*") {
      EXPECT_EQ(res.body, c.body);
    }
    // ...and the next client is served as usual.
    const auto next = RawHttpExchange(port, request("GET", "/mgmt/health", {auth, "Connection: close"}));
    ASSERT_EQ(next.status, 200);
  }

  // A body cut off by a client that goes away.
  {
    RawConnection c(port);
    ASSERT_TRUE(c.Send("POST /mgmt/config HTTP/1.1\r\nHost: x\r\n" + auth +
                       "\r\nContent-Length: 100\r\n\r\n{\"imagesRoot\":"));
  }
  EXPECT_EQ(RawHttpExchange(port, request("GET", "/mgmt/health", {auth})).status, 200);
  EXPECT_EQ(env.server->ImagesRoot(), "D:\\E");

  // The token never reached the log.
  EXPECT_EQ(testsupport::ReadWholeFile(env.logger->Path()).find(kToken), std::string::npos);
}

TEST(ManagementServerLoopback, AnswersAreWholeAndUncompressedWhateverTheClientAccepts) {
  Env env;
  const int port = env.cfg.ManagementPort;
  RunningServer running(*env.server, port);
  const std::string auth = "Authorization: " + kBearer;
  const auto plain = RawHttpExchange(port, request("GET", "/mgmt/config", {auth, "Connection: close"}));
  ASSERT_EQ(plain.status, 200);
  ASSERT_GT(plain.body.size(), 12u);
  const struct {
    const char* name;
    std::string header;
  } cases[] = {
      {"a range", "Range: bytes=2-9"},
      {"several ranges", "Range: bytes=0-1,5-"},
      {"a malformed range", "Range: bytes=z-"},
      {"a range in other letters, folded", "rAnGe: bytes=0-1,\r\n 4-5"},
      {"gzip", "Accept-Encoding: gzip"},
      {"brotli", "Accept-Encoding: br"},
      {"anything", "Accept-Encoding: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = RawHttpExchange(port, request("GET", "/mgmt/config", {auth, c.header, "Connection: close"}));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, plain.body);
    EXPECT_EQ(res.headers.count("content-range"), 0u);
    EXPECT_EQ(res.headers.count("content-encoding"), 0u);
    EXPECT_EQ(res.headers.at("content-type"), "application/json");
  }
}

TEST(ManagementServerLoopback, KeptAliveConnectionsCarrySeveralRequests) {
  Env env;
  const int port = env.cfg.ManagementPort;
  RunningServer running(*env.server, port);
  const std::string auth = "Authorization: " + kBearer;
  // An answer given without reading the body is not held up by the body: the connection ends
  // after it.
  {
    RawConnection refused(port);
    ASSERT_TRUE(refused.Send(request("POST", "/mgmt/health", {auth}, R"({"unread":"body"})")));
    const auto first = refused.ReadResponse(5s);
    EXPECT_EQ(first.status, 405);
    EXPECT_EQ(first.headers.at("connection"), "close");
  }
  RawConnection c(port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(request("GET", "/mgmt/health", {auth})));
  EXPECT_EQ(c.ReadResponse(5s).status, 200);
  ASSERT_TRUE(c.Send(request("GET", "/mgmt/config", {auth})));
  EXPECT_EQ(c.ReadResponse(5s).status, 200);

  // What follows the value the handler read is consumed, so the next request is read correctly...
  ASSERT_TRUE(c.Send(request("POST", "/mgmt/config", {auth}, R"({"imagesRoot":"D:\\x"})" + std::string(200000, ' '))));
  auto res = c.ReadResponse(5s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.count("connection"), 0u);
  ASSERT_TRUE(c.Send(request("GET", "/mgmt/health", {auth})));
  EXPECT_EQ(c.ReadResponse(5s).status, 200);

  // ...up to a limit; past it the client is told to close the connection.
  RawConnection big(port);
  ASSERT_TRUE(big.Send(request("POST", "/mgmt/config", {auth}, R"({"imagesRoot":"D:\\y"})" + std::string(3 << 20, ' '))));
  res = big.ReadResponse(5s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers["connection"], "close");
}

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Configuration bodies that stop halfway (with the token), large uploads without it and to unknown
// paths: none of them holds a thread, and the daemon still answers.
TEST(ManagementServerLoopback, HalfSentBodiesAndRefusedUploadsHoldNoThread) {
  Env env;
  const int port = env.cfg.ManagementPort;
  RunningServer running(*env.server, port);
  const std::string auth = "Authorization: " + kBearer;
  // Once a request is answered, every event loop runs.
  ASSERT_EQ(RawHttpExchange(port, request("GET", "/mgmt/health", {auth})).status, 200);
  const size_t before = threadCount();
  std::vector<std::unique_ptr<RawConnection>> hostile;
  for (int i = 0; i < 100; ++i) {
    for (const std::string& bytes :
         {"POST /mgmt/config HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nContent-Length: 5000\r\n\r\n{\"imagesRoot\":",
          std::string("POST /mgmt/config HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\nxxxx"),
          "POST /upload HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nContent-Length: 50000000\r\n\r\nxxxx"}) {
      auto c = std::make_unique<RawConnection>(port);
      ASSERT_TRUE(c->ok());
      ASSERT_TRUE(c->Send(bytes));
      hostile.push_back(std::move(c));
    }
  }
  const auto res = RawHttpExchange(port, request("GET", "/mgmt/health", {auth}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(threadCount(), before) << "the half-sent bodies are read by the event loop";
  // Work that goes to a handler thread still gets one.
  EXPECT_EQ(RawHttpExchange(port, request("GET", "/mgmt/logs", {auth})).status, 200);
  EXPECT_LE(threadCount(), before + 4);
}

// ---- the server's deadlines, with short settings ----------------------------------------------

class ShortDeadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerSettings settings;
    settings.readHeaderTimeout = 1s;
    settings.readTimeout = 3s;
    settings.writeTimeout = 1s;
    server_ = std::make_unique<HttpServer>(settings, [this](const ServerRequest& req, ServerResponse& res) {
      if (req.path == "/slow") std::this_thread::sleep_for(1500ms);
      if (req.path == "/watched") {
        // Long work that stops with its caller.
        const std::stop_token stop = req.StopOnDisconnect();
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        watchedStopped_ = stop.stop_requested();
      }
      ++served_;
      res.SetHeader("Content-Type", "text/plain");
      res.body = req.method + " " + req.path;
    });
    ASSERT_TRUE(server_->Listen());
    port_ = server_->Port();
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    EXPECT_TRUE(server_->Shutdown(5s));
    thread_.join();
  }

  std::unique_ptr<HttpServer> server_;
  std::atomic<int> served_{0};
  std::atomic<bool> watchedStopped_{false};
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(ShortDeadlines, AnAnswerLaterThanTheWriteTimeOutNeverArrives) {
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("GET", "/slow")));
  const auto res = c.ReadResponse(5s);
  EXPECT_EQ(res.status, 0) << res.raw;
  EXPECT_TRUE(res.peerClosed);
  EXPECT_EQ(served_.load(), 1) << "the handler ran; only its answer was late";
  EXPECT_EQ(RawHttpExchange(port_, request("GET", "/fast")).body, "GET /fast");
}

TEST_F(ShortDeadlines, ACallerThatGoesAwayStopsTheWorkItWatches) {
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.Send(request("POST", "/watched")));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return served_.load() == 1; }, 5s));
  EXPECT_TRUE(watchedStopped_.load());
  // A caller that stays gets its answer, and work that does not watch is not stopped.
  EXPECT_EQ(RawHttpExchange(port_, request("GET", "/fast")).body, "GET /fast");
}

TEST_F(ShortDeadlines, AHeaderThatDoesNotArriveInTimeEndsTheConnection) {
  RawConnection c(port_);
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n"));
  // Closed without an answer once the header time-out has passed, not only after the read time-out.
  const auto res = c.ReadResponse(2500ms);
  EXPECT_EQ(res.status, 0) << res.raw;
  EXPECT_TRUE(res.peerClosed);
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(ShortDeadlines, AKeptAliveConnectionIdlesForTheReadTimeOutAndCarriesManyRequests) {
  RawConnection c(port_);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(c.Send(request("GET", "/fast")));
    const auto res = c.ReadResponse(5s);
    ASSERT_EQ(res.status, 200) << "request " << i;
    EXPECT_EQ(res.body, "GET /fast");
  }
  // Longer than the header time-out, shorter than the read time-out.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.Send(request("post", "/fast")));
  const auto res = c.ReadResponse(5s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "post /fast") << "the handler sees the method as sent";
  EXPECT_EQ(served_.load(), 9);
}

TEST(ManagementServerLoopback, ManyConcurrentClientsBesideIdleConnections) {
  Env env;
  const int port = env.cfg.ManagementPort;
  RunningServer running(*env.server, port);
  // Connections that never send anything must not hold up the others.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < 16; ++t) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        for (int i = 0; i < 10; ++i) {
          auto res = client.Get(i % 2 ? "/mgmt/status" : "/mgmt/health", {{"Authorization", kBearer}});
          if (res && res->status == 200) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 160);
}

// Another program on the management port would get the cloud's requests with their token: the
// journal names it (here the test itself, by its image and PID), and the server takes the port as
// soon as it is free instead of giving up.
TEST(ManagementServerLoopback, PortInUseNamesItsHolderAndIsTakenOnceFree) {
  Timing fast = timing();
  fast.managementBindRetry = 10ms;
  fast.managementBindRetryMax = 40ms;
  ScopedTiming scoped(fast);
  Env env;
  const int port = env.cfg.ManagementPort;
  auto taken = std::make_unique<testsupport::PortHolder>(port);
  ASSERT_TRUE(taken->ok());
  std::atomic<bool> listening{false};
  std::stop_source stop;
  std::optional<Status> result;
  std::thread runner([&] { result = env.server->Run(stop.get_token(), [&] { listening = true; }); });
  auto events = [&] {
    std::vector<std::string> out;
    for (const auto& e : env.state.Snapshot(env.cfg).Events.value_or(std::vector<RuntimeEvent>{})) {
      out.push_back(e.Level + " " + e.Message);
    }
    return out;
  };
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string heldError = fmt::format(
      "ERROR listen on management port {}: bind 127.0.0.1:{}: address already in use; the port is held by {} (PID {}); "
      "trying again until it is free",
      port, port, std::string(self, static_cast<size_t>(n)), ::getpid());
  EXPECT_TRUE(testsupport::Eventually([&] { return !events().empty(); }));
  EXPECT_EQ(events(), std::vector<std::string>{heldError});
  EXPECT_FALSE(result.has_value()) << "the server gave up on a taken port";

  taken.reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return listening.load(); })) << "the freed port was not taken";
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/mgmt/health", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          heldError, fmt::format("INFO listening on management port {} now that it is free", port)}));
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->error().Is(ErrorKind::ServerClosed));
}

TEST(ManagementServerLoopback, AStopEndsTheWaitForATakenPort) {
  Timing slow = timing();
  slow.managementBindRetry = std::chrono::hours(1);
  ScopedTiming scoped(slow);
  Env env;
  testsupport::PortHolder taken(env.cfg.ManagementPort);
  ASSERT_TRUE(taken.ok());
  std::stop_source stop;
  std::optional<Status> result;
  std::thread runner([&] { result = env.server->Run(stop.get_token()); });
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return !env.state.Snapshot(env.cfg).Events.value_or(std::vector<RuntimeEvent>{}).empty(); }));
  stop.request_stop();
  runner.join();  // not the hour
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrorKind::ServerClosed));
}

TEST(ManagementServerLoopback, ShutdownBeforeRunMeansRunNeverListens) {
  Env env;
  ASSERT_TRUE(env.server->Shutdown(1s));
  std::stop_source stop;
  const Status st = env.server->Run(stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::ServerClosed));
  testsupport::PortHolder free(env.cfg.ManagementPort);
  EXPECT_TRUE(free.ok());
}

TEST(ManagementServerLoopback, IdleKeptAliveConnectionsDoNotHoldUpTheShutdown) {
  Env env;
  const int port = env.cfg.ManagementPort;
  std::stop_source stop;
  Status result;
  std::jthread run([&] { result = env.server->Run(stop.get_token()); });
  auto c = std::make_unique<RawConnection>(port);
  for (int i = 0; i < 500 && !c->ok(); ++i) {
    std::this_thread::sleep_for(10ms);
    c = std::make_unique<RawConnection>(port);
  }
  ASSERT_TRUE(c->Send(request("GET", "/mgmt/health", {"Authorization: " + kBearer})));
  ASSERT_EQ(c->ReadResponse(5s).status, 200);  // the connection stays open, idle

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(env.server->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // New connections are refused now.
  EXPECT_FALSE(RawConnection(port).ok());
  c.reset();  // the idle client goes away, and with it the last connection
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::ServerClosed));
}

// A request whose body is still arriving keeps the server busy.
class SlowRequest {
 public:
  explicit SlowRequest(int port) : conn_(port) {
    body_ = R"({"imagesRoot":"D:\\Slow"})";
    (void)conn_.Send("POST /mgmt/config HTTP/1.1\r\nHost: x\r\nAuthorization: " + kBearer +
                     "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_.substr(0, 5));
  }
  testsupport::RawResponse Finish() {
    (void)conn_.Send(body_.substr(5));
    return conn_.ReadResponse(10s);
  }

 private:
  RawConnection conn_;
  std::string body_;
};

TEST(ManagementServerLoopback, ShutdownWaitsForARunningRequestUpToTheLimit) {
  Env env;
  const int port = env.cfg.ManagementPort;
  std::stop_source stop;
  Status result;
  std::jthread run([&] { result = env.server->Run(stop.get_token()); });
  for (int i = 0; i < 500 && !RawConnection(port).ok(); ++i) std::this_thread::sleep_for(10ms);

  // Past the limit the shutdown reports failure and gives the request up: the rest of its body
  // is no longer read, and it ends with the answer for a body cut short.
  {
    SlowRequest slow(port);
    std::this_thread::sleep_for(100ms);  // let the handler start reading the body
    const auto start = std::chrono::steady_clock::now();
    const Status st = env.server->Shutdown(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::Timeout));
    const auto res = slow.Finish();
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, kInvalidJSON);
  }
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::ServerClosed));
  EXPECT_EQ(env.server->ImagesRoot(), "");
}

TEST(ManagementServerLoopback, ShutdownSucceedsWhenTheRequestFinishesInTime) {
  Env env;
  const int port = env.cfg.ManagementPort;
  std::stop_source stop;
  Status result;
  std::jthread run([&] { result = env.server->Run(stop.get_token()); });
  for (int i = 0; i < 500 && !RawConnection(port).ok(); ++i) std::this_thread::sleep_for(10ms);

  SlowRequest slow(port);
  std::this_thread::sleep_for(100ms);
  Status shutdown;
  std::jthread stopper([&] { shutdown = env.server->Shutdown(10s); });
  std::this_thread::sleep_for(200ms);
  const auto res = slow.Finish();
  stopper.join();
  EXPECT_TRUE(shutdown) << shutdown.error().message();
  EXPECT_EQ(res.status, 200);
  run.join();
  EXPECT_TRUE(result.error().Is(ErrorKind::ServerClosed));
}

}  // namespace
}  // namespace connector
