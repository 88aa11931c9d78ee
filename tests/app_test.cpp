// The App object as the page sees it: its bound methods called plainly against the simulated cloud
// (devcloud) and a simulated office (winsim, a listener on the EHR's port), and its window opened
// for real with a page of the test's own that calls every method through the shell.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "build_config.h"
#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/resolve.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/uninstall.h"
#include "internal/shell/bind.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/eventually.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/tempdir.h"
#include "tests/support/xdisplay.h"
#include "tools/devcloud/devcloud_server.h"

namespace {

using connector::Json;
using namespace std::chrono_literals;
using testsupport::Ev;

constexpr char kRoot[] = "C:\\ProgramData\\ElvoDental Connect";

const shell::Method* findMethod(const shell::WindowOptions& options, const std::string& name) {
  for (const auto& m : options.methods) {
    if (m.name == name) return &m.call;
  }
  return nullptr;
}

TEST(App, BoundMethodsAsThePageCallsThem) {
  App app(AppOptions{.installRoot = kRoot});
  const shell::WindowOptions options = AppWindowOptions(app);

  std::vector<std::string> names;
  for (const auto& m : options.methods) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  // startup is the shell's hook, never a page method.
  EXPECT_EQ(names, (std::vector<std::string>{"GetInstallRoot", "IsWindows", "OpenLogFolder", "OpenSupportEmail",
                                             "StartInstall", "Uninstall", "ValidateCode", "ValidateCustomerKey"}));

  const struct {
    const char* method;
    const char* args;
    Json result;
  } cases[] = {
      {"GetInstallRoot", "[]", Json(kRoot)},
      // the same string for the life of the window
      {"GetInstallRoot", "[]", Json(kRoot)},
      {"IsWindows", "[]", Json(true)},
      // no value, even where no mail handler (and here not even a window) exists
      {"OpenSupportEmail", "[]", Json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const shell::Method* m = findMethod(options, c.method);
    ASSERT_NE(m, nullptr);
    auto result = (*m)(Json::parse(c.args));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.result);
  }

  // Arguments the page got wrong are refused before anything runs.
  const struct {
    const char* method;
    const char* args;
    const char* error;
  } refused[] = {
      {"IsWindows", R"(["x"])", "IsWindows: expected 0 arguments, received 1"},
      {"StartInstall", R"(["ELVO-AAAA-BBBBBBBB"])", "StartInstall: expected 2 arguments, received 1"},
      {"StartInstall", R"(["ELVO-AAAA-BBBBBBBB", "false"])", "StartInstall: argument 2 cannot take a string"},
      {"ValidateCode", "[7]", "ValidateCode: argument 1 cannot take a number"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    auto result = (*findMethod(options, c.method))(Json::parse(c.args));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(app.GetInstallRoot(), kRoot);
  EXPECT_TRUE(app.IsWindows());
  EXPECT_EQ(SupportLink(),
            std::string("mailto:") + connector::build::kSupportEmail + "?subject=ElvoDental%20Connect%20Support");
}

// ---- the install session and the cloud, through plain calls -------------------------------------

const std::string kReady = "ELVO-APPR-00000001";    // key ready, works after two checks
const std::string kWaiting = "ELVO-APPW-00000002";  // practice not provisioned yet
const std::string kWaiting2 = "ELVO-APPX-00000003";
const std::string kPractice = "Bright Smiles <Dental> & Co";

class AppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    connector::Timing t = connector::timing();
    t.servicePause = 20ms;
    t.renameRetryUnit = 10ms;
    t.portPollInterval = 100ms;
    t.apiServicePortWait = 300ms;
    timing.emplace(t);

    devcloud::Scenario sc;
    sc.Seed = 11;
    sc.TunnelClient = devcloud::FileDownload{.File = testsupport::WinSim::WinsimExe()};
    auto code = [&](const std::string& c, const std::string& status) {
      devcloud::SetupCode s;
      s.Code = c;
      s.PracticeName = kPractice;
      s.TunnelHostname = "  bright-smiles.tunnel.example ";
      s.CustomerKeyStatus = status;
      s.ValidateOkAfter = 2;
      s.ManagementPort = 0;
      return s;
    };
    sc.Codes = {code(kReady, "ready"), code(kWaiting, "unprovisioned"), code(kWaiting2, "unprovisioned")};
    cloud = std::make_unique<devcloud::Server>(sc);
    ASSERT_TRUE(cloud->Start());
    root = dir.Join("ProgramData/ElvoDental Connect");
  }

  AppOptions appOptions() const {
    return AppOptions{.installRoot = root,
                      .apiBase = cloud->BaseURL(),
                      .cloudflaredURL = cloud->TunnelClientURL(),
                      .cloudflaredSHA256 = cloud->TunnelClientSHA256(),
                      .managedBinarySource = ELVO_EXE};
  }

  // The code and activation token of the customer-key checks the cloud received, oldest first.
  std::vector<std::pair<std::string, std::string>> keyChecks() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : cloud->RequestsTo("/api/opendental/customer-key")) {
      const Json body = Json::parse(r.Body);
      if (body.value("validate", false)) out.emplace_back(body.value("code", ""), body.value("activationToken", ""));
    }
    return out;
  }

  std::optional<connector::ScopedTiming> timing;
  std::unique_ptr<devcloud::Server> cloud;
  testsupport::TempDir dir;
  std::string root;
};

TEST_F(AppSession, CodeValidationStoresNothing) {
  App app(appOptions());
  auto before = app.ValidateCustomerKey();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "no active install session");

  // The resolution's values unchanged (blanks included), under the page's keys, in order.
  auto valid = app.ValidateCode(kReady);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(*valid, (CodeValidationResult{kPractice, "  bright-smiles.tunnel.example "}));
  EXPECT_EQ(connector::EncodeJSON(ToJson(*valid)),
            R"({"practiceName":"Bright Smiles \u003cDental\u003e \u0026 Co","tunnelHostname":"  bright-smiles.tunnel.example "})");

  // A refused code: the resolution's own message, unchanged.
  const std::string unknown = "ELVO-NONE-00000000";
  auto refused = app.ValidateCode(unknown);
  ASSERT_FALSE(refused);
  auto direct = connector::ResolveSetup(cloud->BaseURL(), unknown);
  ASSERT_FALSE(direct);
  EXPECT_EQ(refused.error().message(), direct.error().message());

  auto after = app.ValidateCustomerKey();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "no active install session");
  EXPECT_TRUE(keyChecks().empty()) << "a key check reached the cloud without an install";
}

TEST_F(AppSession, InstallsThatReturnATokenOpenTheSessionAndFailedOnesKeepIt) {
  testsupport::EHRMachine office;
  office.Listen(connector::kStableAPIPort);
  App app(appOptions());

  // Stopped as unprovisioned: a result with a token, so later key checks reach the cloud.
  auto halted = app.StartInstall(kWaiting, false);
  ASSERT_TRUE(halted) << halted.error().message();
  EXPECT_TRUE(halted->Unprovisioned);
  const std::string firstToken = cloud->Code(kWaiting)->ActivationToken;
  EXPECT_EQ(halted->ActivationToken, firstToken);
  const Json shown = ToJson(*halted);
  EXPECT_EQ(connector::EncodeJSON(shown),
            R"({"practiceName":"Bright Smiles \u003cDental\u003e \u0026 Co","customerKey":"","customerKeyLast4":"",)"
            R"("needsPaste":false,"unprovisioned":true})");

  auto check = app.ValidateCustomerKey();
  ASSERT_FALSE(check);  // the cloud's answer for a practice it has not provisioned
  EXPECT_NE(check.error().message(), "no active install session");
  EXPECT_EQ(keyChecks(), (std::vector<std::pair<std::string, std::string>>{{kWaiting, firstToken}}));

  // A later install with a token replaces the session.
  ASSERT_TRUE(app.StartInstall(kWaiting2, false));
  (void)app.ValidateCustomerKey();
  const std::string secondToken = cloud->Code(kWaiting2)->ActivationToken;
  EXPECT_EQ(keyChecks().back(), std::make_pair(kWaiting2, secondToken));

  // The EHR stops listening: the install fails, and the session stays the one before.
  office.listeners.clear();
  auto failed = app.StartInstall(kReady, false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("not detected on port"), std::string::npos) << failed.error().message();
  (void)app.ValidateCustomerKey();
  EXPECT_EQ(keyChecks().back(), std::make_pair(kWaiting2, secondToken));
}

TEST_F(AppSession, CompleteInstallThenKeyChecksThenUninstall) {
  testsupport::EHRMachine office;
  office.Listen(connector::kStableAPIPort);
  App app(appOptions());

  auto done = app.StartInstall(kReady, false);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->NeedsPaste);
  EXPECT_FALSE(done->Unprovisioned);
  EXPECT_EQ(done->CustomerKey, cloud->Code(kReady)->CustomerKey);
  EXPECT_TRUE(std::filesystem::exists(root + "/config/agent.json"));
  EXPECT_GT(office.sim.ServicePid("ElvoDentalConnect"), 0);

  // The cloud accepts the key on its second check.
  const struct {
    bool want;
  } answers[] = {{false}, {true}};
  for (const auto& a : answers) {
    auto works = app.ValidateCustomerKey();
    ASSERT_TRUE(works) << works.error().message();
    EXPECT_EQ(*works, a.want);
  }

  ASSERT_TRUE(app.Uninstall());
  EXPECT_FALSE(office.sim.Service("ElvoDentalConnect").has_value());
  EXPECT_FALSE(office.sim.Service("cloudflared").has_value());
  EXPECT_FALSE(std::filesystem::exists(root + "/config"));
  // The session is not the uninstall's business.
  auto after = app.ValidateCustomerKey();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(*after);
}

// Key checks read the session while installs write it; the sanitizer builds see any unguarded use.
TEST_F(AppSession, KeyChecksOverlapAnInstall) {
  testsupport::EHRMachine office;
  office.Listen(connector::kStableAPIPort);
  App app(appOptions());
  std::atomic<bool> stop{false};
  std::atomic<int> reachedCloud{0};
  std::thread checker([&] {
    while (!stop) {
      auto r = app.ValidateCustomerKey();
      if (r || r.error().message() != "no active install session") ++reachedCloud;
    }
  });
  for (const auto& code : {kWaiting, kWaiting2, kWaiting}) ASSERT_TRUE(app.StartInstall(code, false));
  ASSERT_TRUE(testsupport::Eventually([&] { return reachedCloud > 0; }));
  stop = true;
  checker.join();
}

// The window closed while an install runs: the install goes on to its end (here a failed
// activation, rolled back), and the log says that the window went and how the install ended.
TEST_F(AppSession, ClosingTheWindowDuringAnInstallLetsItEndAndLogsIt) {
  testsupport::EHRMachine office;
  office.Listen(connector::kStableAPIPort);
  App app(appOptions());
  EXPECT_FALSE(app.closePrompt().has_value()) << "nothing runs: the window closes without a question";
  app.windowClosed();  // and closing it then leaves no trace
  EXPECT_FALSE(std::filesystem::exists(root + "/logs"));

  // The cloud holds the activation until it stops, which then fails it.
  devcloud::Fault hold;
  hold.DelayMs = 600'000;
  cloud->SetFault("/api/activated", hold);
  std::optional<connector::Result<connector::InstallResult>> result;
  std::thread install([&] { result = app.StartInstall(kReady, false); });
  ASSERT_TRUE(testsupport::Eventually([&] { return !cloud->RequestsTo("/api/activated").empty(); }, 60s));
  ASSERT_TRUE(office.sim.Service("cloudflared").has_value()) << "the tunnel client is registered by now";

  const auto prompt = app.closePrompt();
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->title, "Setup is still running\xe2\x80\xa6");
  EXPECT_EQ(prompt->message,
            "If you close this window, setup still finishes, or undoes what it has done, before the program ends. "
            "Keep the window open to see the outcome.");
  EXPECT_EQ(prompt->keepLabel, "Keep Open");
  EXPECT_EQ(prompt->closeLabel, "Close Anyway");

  const auto code = *cloud->Code(kReady);
  app.windowClosed();
  cloud->Stop();
  install.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_FALSE(app.closePrompt().has_value());
  EXPECT_FALSE(office.sim.Service("cloudflared").has_value()) << "the failed install was rolled back";

  // The lines of this window's log, in the logs folder beside the install's own.
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/logs")) {
    const std::string text = connector::ReadFile(entry.path().string()).value_or("");
    for (const auto& line : connector::Split(text, '\n')) {
      if (line.find("setup window was closed") != std::string::npos) lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" [WARN] the setup window was closed while the install was running; the program ends once it "
                          "has finished or rolled back"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" [ERROR] the install failed after the setup window was closed, and what it had set up was "
                          "rolled back: " +
                          result->error().message()),
            std::string::npos)
      << lines[1];
  for (const auto& line : lines) {
    for (const std::string& secret : {code.Token, code.ActivationToken, code.CustomerKey}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in the log";
    }
  }
}

TEST(App, OpenLogFolderShowsTheInstallRoot) {
  testsupport::WinSim sim;
  testsupport::TempDir dir;
  const std::string root = dir.Join("ProgramData/ElvoDental Connect");
  App app(AppOptions{.installRoot = root});

  ASSERT_TRUE(app.OpenLogFolder());
  ASSERT_TRUE(testsupport::Eventually([&] { return !sim.Invocations("explorer.exe").empty(); }));
  // One argument, the root itself (not its logs folder), space and all.
  EXPECT_EQ(sim.Invocations("explorer.exe").front().args, std::vector<std::string>{root});

  // No file manager to start: the page hears why.
  testsupport::ScopedEnv noTools("PATH", dir.Join("empty"));
  auto missing = app.OpenLogFolder();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("explorer.exe"), std::string::npos) << missing.error().message();
}

// ---- the real window, with a page of the test's own ------------------------------------------------

// Calls every method the way the wizard does and reports what the page saw. Events are logged
// together with the moment each call answered, so their order against the answer shows.
constexpr char kPageIndex[] = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>App test</title>
<script type="module" src="/assets/app-test.js"></script></head>
<body><p id="status">running</p></body></html>
)HTML";

constexpr char kPageScript[] = R"JS(
const App = window.backend.App;
const call = async (name, ...args) => {
  try {
    const v = await App[name](...args);
    return { ok: true, v: v === undefined ? '<undefined>' : v };
  } catch (e) {
    return { ok: false, e, type: typeof e };
  }
};
// One call with the events of `eventName` it caused, the answer marked where it came.
const withEvents = async (eventName, name, ...args) => {
  const seen = [];
  window.shell.on(eventName, (e) => seen.push(e));
  const answer = await call(name, ...args);
  seen.push('answer');
  window.shell.off(eventName);
  return { answer, seen };
};
async function main() {
  const r = {};
  r.methods = Object.keys(App).sort();
  r.keyBefore = await call('ValidateCustomerKey');
  r.badCode = await call('ValidateCode', 'ELVO-NONE-00000000');
  r.code = await call('ValidateCode', 'ELVO-APPW-00000002');
  r.codeKeys = r.code.ok ? Object.keys(r.code.v) : null;
  r.halted = await withEvents('install:progress', 'StartInstall', 'ELVO-APPW-00000002', false);
  r.haltedKeys = r.halted.answer.ok ? Object.keys(r.halted.answer.v) : null;
  r.keyAfter = await call('ValidateCustomerKey');
  await App.StopEhr();
  r.failed = await withEvents('install:progress', 'StartInstall', 'ELVO-APPR-00000001', false);
  r.uninstall = await withEvents('uninstall:progress', 'Uninstall');
  r.support = await call('OpenSupportEmail');
  r.logs = await call('OpenLogFolder');
  await App.Report(r);
}
main().catch((e) => App.Report({ crashed: String((e && e.stack) || e) })).finally(() => window.shell.quit());
)JS";

const shell::Asset kPageAssets[] = {{"index.html", kPageIndex}, {"assets/app-test.js", kPageScript}};

struct PageHelpers {
  testsupport::EHRMachine* office = nullptr;
  std::mutex mu;
  std::optional<Json> report;

  void StopEhr() { office->listeners.clear(); }
  void Report(Json r) {
    std::lock_guard lock(mu);
    report = std::move(r);
  }
};

TEST_F(AppSession, WindowPageGetsEventsInOrderAndPlainRejections) {
#if !ELVO_WINDOW_SHELL
  GTEST_SKIP() << "this build has no window shell";
#endif
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::EHRMachine office;
  office.Listen(connector::kStableAPIPort);
  App app(appOptions());
  PageHelpers helpers;
  helpers.office = &office;

  shell::WindowOptions options = AppWindowOptions(app);
  options.assets = kPageAssets;
  options.consoleToStdout = true;
  options.methods.push_back(shell::Bind("StopEhr", helpers, &PageHelpers::StopEhr));
  options.methods.push_back(shell::Bind("Report", helpers, &PageHelpers::Report));
  // A page that never finishes must not hang the suite.
  std::atomic<shell::Context*> context{nullptr};
  auto appStartup = options.onStartup;
  options.onStartup = [&](shell::Context* ctx) {
    appStartup(ctx);
    context = ctx;
  };
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool finished = false;
  std::thread deadline([&] {
    std::unique_lock lock(doneMu);
    if (!doneCv.wait_for(lock, 120s, [&] { return finished; })) {
      ADD_FAILURE() << "the page did not finish within 120 s";
      shell::Quit(context.load());
    }
  });
  auto status = shell::Run(options);
  {
    std::lock_guard lock(doneMu);
    finished = true;
  }
  doneCv.notify_all();
  deadline.join();
  ASSERT_TRUE(status) << status.error().message();

  std::lock_guard lock(helpers.mu);
  ASSERT_TRUE(helpers.report.has_value()) << "the page never reported";
  const Json& r = *helpers.report;
  ASSERT_FALSE(r.contains("crashed")) << r["crashed"];
  SCOPED_TRACE(r.dump(2));

  EXPECT_EQ(r["methods"], Json::parse(R"(["GetInstallRoot","IsWindows","OpenLogFolder","OpenSupportEmail",
      "Report","StartInstall","StopEhr","Uninstall","ValidateCode","ValidateCustomerKey"])"));

  // Rejections carry the message as a plain string.
  EXPECT_EQ(r["keyBefore"], Json::parse(R"({"ok":false,"e":"no active install session","type":"string"})"));
  auto direct = connector::ResolveSetup(cloud->BaseURL(), "ELVO-NONE-00000000");
  ASSERT_FALSE(direct);
  EXPECT_EQ(r["badCode"], (Json{{"ok", false}, {"e", direct.error().message()}, {"type", "string"}}));
  EXPECT_EQ(r["code"]["v"], Json::parse(R"({"practiceName":"Bright Smiles <Dental> & Co",
      "tunnelHostname":"  bright-smiles.tunnel.example "})"));
  EXPECT_EQ(r["codeKeys"], Json::parse(R"(["practiceName","tunnelHostname"])"));

  // The halted install: every step's event in order, all before the answer; the answer's keys,
  // and never the activation token.
  const std::vector<connector::ProgressEvent> haltedEvents = {
      Ev("preflight", "running", "Getting ready\u2026", 2),
      Ev("preflight", "done", "Getting ready\u2026", 5),
      Ev("resolve", "running", "Verifying setup code\u2026", 7),
      Ev("resolve", "done", "Verifying setup code\u2026", 13),
      Ev("customer_key_check", "running", "Checking your account\u2026", 15),
      Ev("customer_key_check", "done", "Checking your account\u2026", 18),
  };
  Json wantSeen = Json::array();
  for (const auto& e : haltedEvents) wantSeen.push_back(connector::ToJson(e));
  wantSeen.push_back("answer");
  EXPECT_EQ(r["halted"]["seen"], wantSeen);
  EXPECT_EQ(r["haltedKeys"], Json::parse(R"(["practiceName","customerKey","customerKeyLast4","needsPaste","unprovisioned"])"));
  EXPECT_EQ(r.dump().find(cloud->Code(kWaiting)->ActivationToken), std::string::npos)
      << "the activation token reached the page";
  // ...and the session it opened takes the next key check to the cloud.
  EXPECT_EQ(r["keyAfter"]["type"], "string");
  EXPECT_NE(r["keyAfter"]["e"], "no active install session");

  // The failed install: its error event carries the same message the call rejects with.
  const Json& failed = r["failed"];
  ASSERT_EQ(failed["answer"]["ok"], false);
  EXPECT_EQ(failed["answer"]["type"], "string");
  const std::string message = failed["answer"]["e"];
  EXPECT_NE(message.find("not detected on port"), std::string::npos) << message;
  ASSERT_GE(failed["seen"].size(), 3u);
  const Json& errorEvent = failed["seen"][failed["seen"].size() - 2];
  EXPECT_EQ(errorEvent["status"], "error");
  EXPECT_EQ(errorEvent["message"], message);
  EXPECT_EQ(failed["seen"].back(), "answer");

  // The uninstall's events are the uninstall's own, in order, before its answer.
  testsupport::ProgressRecorder plain;
  testsupport::TempDir other;
  ASSERT_TRUE(connector::UninstallConnector(other.Join("ElvoDental Connect"), plain.Func()));
  Json wantUninstall = Json::array();
  for (const auto& e : plain.events) wantUninstall.push_back(connector::ToJson(e));
  wantUninstall.push_back("answer");
  EXPECT_EQ(r["uninstall"]["answer"], Json::parse(R"({"ok":true,"v":"<undefined>"})"));
  EXPECT_EQ(r["uninstall"]["seen"], wantUninstall);

  // The two that open something for the person: no value either way.
  EXPECT_EQ(r["support"], Json::parse(R"({"ok":true,"v":"<undefined>"})"));
  EXPECT_EQ(r["logs"], Json::parse(R"({"ok":true,"v":"<undefined>"})"));
  ASSERT_TRUE(testsupport::Eventually([&] { return !office.sim.Invocations("explorer.exe").empty(); }));
  EXPECT_EQ(office.sim.Invocations("explorer.exe").back().args, std::vector<std::string>{root});
}

TEST(App, WindowShowsTheEmbeddedPage) {
#if !ELVO_WINDOW_SHELL
  GTEST_SKIP() << "this build has no window shell";
#endif
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  App app(AppOptions{.installRoot = kRoot});
  shell::WindowOptions options = AppWindowOptions(app);
  ASSERT_TRUE(options.onStartup);

  // Once the page has painted (dark text on the white window), keep its picture, read what X
  // knows of the window, and close it the way the page's quit does.
  const std::string shot = std::string(ELVO_BINARY_DIR) + "/screenshots/app.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  std::filesystem::remove(shot);
  bool painted = false;
  std::string geometry;
  std::string sizeHints;
  std::thread watcher;
  auto appStartup = options.onStartup;
  options.onStartup = [&](shell::Context* ctx) {
    appStartup(ctx);
    watcher = std::thread([&, ctx] {
      for (int i = 0; i < 300 && !painted; ++i) {
        if (testsupport::RunProgram({"import", "-window", "ElvoDental Connect", shot}) != 0) continue;
        // Mostly white (not the black of a window not drawn yet), with some dark text on it.
        std::string levels;
        testsupport::RunProgram(
            {"convert", shot, "-colorspace", "Gray", "-format", "%[fx:mean] %[fx:minima]", "info:"}, &levels);
        double mean = 0, darkest = 1;
        painted = std::sscanf(levels.c_str(), "%lf %lf", &mean, &darkest) == 2 && mean > 0.8 && darkest < 0.5;
      }
      testsupport::RunProgram({"xwininfo", "-name", "ElvoDental Connect"}, &geometry);
      testsupport::RunProgram({"xprop", "-name", "ElvoDental Connect", "WM_NORMAL_HINTS"}, &sizeHints);
      shell::Quit(ctx);
    });
  };
  auto status = shell::Run(options);
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(painted) << "the page never showed; last picture: " << shot;
  EXPECT_NE(geometry.find("Width: 620"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 720"), std::string::npos) << geometry;
  // Not resizable: the window manager is told that the smallest and the largest size are both the
  // window's own, whatever bounds the options give.
  EXPECT_NE(sizeHints.find("minimum size: 620 by 720"), std::string::npos) << sizeHints;
  EXPECT_NE(sizeHints.find("maximum size: 620 by 720"), std::string::npos) << sizeHints;
}

}  // namespace
