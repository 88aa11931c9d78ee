// The window shell: the page-side bridge, the message format, the asset serving and the binding
// of C++ methods; and one real window under X (Xvfb when there is no display) driven by a test
// page of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/connector/progress.h"
#include "internal/connector/timing.h"
#include "internal/shell/bind.h"
#include "internal/shell/bridge.h"
#include "internal/shell/browser_guard.h"
#include "internal/shell/dispatcher.h"
#include "internal/shell/shell.h"
#include "internal/shell/shell_browser_platform.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/window_driver.h"
#include "tests/support/xdisplay.h"

namespace {

using connector::Json;

// ---- assets and content types --------------------------------------------------------------------

TEST(ShellAssets, ContentTypeByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"assets/index-4f2a.js", "text/javascript"},
      {"assets/index-4f2a.CSS", "text/css"},
      {"assets/logo.png", "image/png"},
      {"assets/logo.svg", "image/svg+xml"},
      {"assets/font.woff2", "font/woff2"},
      {"assets/data.json", "application/json"},
      // no or unknown extension
      {"assets/README", "application/octet-stream"},
      {"assets/archive.tar.zst", "application/octet-stream"},
      {"assets.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell::ContentTypeFor(c.path), c.type);
  }
}

TEST(ShellAssets, EmbeddedPageHasItsIndex) {
  const auto assets = shell::EmbeddedAssets();
  const shell::Asset* index = shell::FindAsset(assets, "index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<title>ElvoDental Connect</title>"), std::string_view::npos);
  // Every other file is under assets/, as the page refers to them.
  for (const auto& a : assets) {
    if (a.path == "index.html") continue;
    EXPECT_EQ(a.path.substr(0, 7), "assets/") << a.path;
  }
}

// ---- the message format --------------------------------------------------------------------------

TEST(ShellBridge, ParsesPageMessages) {
  const struct {
    const char* text;
    bool ok;
    const char* kind;  // "call", "quit", "drag"
  } cases[] = {
      {R"({"t":"call","id":7,"m":"Echo","a":["x",1]})", true, "call"},
      {R"({"t":"quit"})", true, "quit"},
      {R"({"t":"drag"})", true, "drag"},
      // malformed: each must be refused, not guessed at
      {R"({"t":"call","id":-1,"m":"Echo","a":[]})", false, ""},
      {R"({"t":"call","id":1.5,"m":"Echo","a":[]})", false, ""},
      {R"({"t":"call","id":1,"m":5,"a":[]})", false, ""},
      {R"({"t":"call","id":1,"m":"Echo","a":{}})", false, ""},
      {R"({"t":"call","id":1,"m":"Echo"})", false, ""},
      {R"({"t":"other"})", false, ""},
      {R"(["call"])", false, ""},
      {R"({"t":"call")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto msg = shell::ParsePageMessage(c.text);
    ASSERT_EQ(msg.has_value(), c.ok);
    if (!c.ok) continue;
    const std::string kind = std::holds_alternative<shell::CallMessage>(*msg)   ? "call"
                             : std::holds_alternative<shell::QuitMessage>(*msg) ? "quit"
                                                                                 : "drag";
    EXPECT_EQ(kind, c.kind);
  }
  auto call = shell::ParsePageMessage(R"({"t":"call","id":7,"m":"Echo","a":["x",1]})");
  ASSERT_TRUE(call);
  const auto& cm = std::get<shell::CallMessage>(*call);
  EXPECT_EQ(cm.id, 7u);
  EXPECT_EQ(cm.method, "Echo");
  EXPECT_EQ(cm.args, Json::parse(R"(["x",1])"));
}

// Takes the script the program sends to the page apart again: it must be exactly one call of the
// receiver with one JSON string literal holding the message.
Json messageOfScript(const std::string& script) {
  static const std::regex shape(
      R"(^window\.__elvoShellReceive && window\.__elvoShellReceive\(("(?:[^"\\]|\\.)*")\);$)");
  std::smatch m;
  if (!std::regex_match(script, m, shape)) {
    ADD_FAILURE() << "unexpected script: " << script;
    return Json();
  }
  auto literal = connector::ParseJSON(m[1].str());
  if (!literal || !literal->is_string()) {
    ADD_FAILURE() << "not a string literal: " << m[1].str();
    return Json();
  }
  auto inner = connector::ParseJSON(literal->get<std::string>());
  if (!inner) {
    ADD_FAILURE() << "not JSON inside: " << literal->get<std::string>();
    return Json();
  }
  return *inner;
}

TEST(ShellBridge, AnswersAndEventsCannotBreakOutOfTheScript) {
  const std::string hostile = "</script><script>alert(1)</script> \" \\ ' \n \xe2\x80\xa8 bad:\xff end";
  const std::string scripts[] = {
      shell::ReplyScript(3, Json(hostile)),
      shell::ReplyScript(4, connector::Fail(hostile)),
      shell::EventScript("install:progress", Json{{"message", hostile}}),
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_EQ(script.find('<'), std::string::npos);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_EQ(script.find("\xff"), std::string::npos);
    (void)messageOfScript(script);
  }
  Json reply = messageOfScript(scripts[0]);
  EXPECT_EQ(reply["t"], "reply");
  EXPECT_EQ(reply["id"], 3);
  EXPECT_EQ(reply["ok"], true);
  // The invalid byte is replaced; everything else arrives unchanged.
  EXPECT_EQ(reply["v"], "</script><script>alert(1)</script> \" \\ ' \n \xe2\x80\xa8 bad:\xef\xbf\xbd end");

  Json rejected = messageOfScript(scripts[1]);
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_TRUE(rejected["e"].is_string());
  EXPECT_FALSE(rejected.contains("v"));

  Json event = messageOfScript(scripts[2]);
  EXPECT_EQ(event["t"], "event");
  EXPECT_EQ(event["n"], "install:progress");
  EXPECT_TRUE(event["p"].is_object());
}

TEST(ShellBridge, NullResultIsNoValue) {
  Json reply = messageOfScript(shell::ReplyScript(9, Json(nullptr)));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_FALSE(reply.contains("v"));
  Json falsy = messageOfScript(shell::ReplyScript(9, Json(false)));
  EXPECT_EQ(falsy["v"], false);
}

TEST(ShellBridge, MethodNamesAreIdentifiers) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"GetInstallRoot", true}, {"_x", true},        {"$", true},     {"a1", true},
      {"", false},              {"1a", false},       {"a-b", false},  {"a b", false},
      {"a\"b", false},          {"constructor\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::IsScriptIdentifier(c.name), c.ok);
  }
}

// ---- binding C++ methods -------------------------------------------------------------------------

struct Sample {
  std::string Concat(std::string a, int b) const { return a + std::to_string(b); }
  connector::Status Check(bool ok) { return ok ? connector::Ok() : connector::Fail("check failed"); }
  connector::Result<int> Twice(int x) {
    if (x < 0) return connector::Fail("negative");
    return 2 * x;
  }
  void Touch() { ++touched; }
  connector::Result<connector::ProgressEvent> Progress() {
    return connector::ProgressEvent{"preflight", "running", "Checking\xe2\x80\xa6", 5};
  }
  Json Pass(Json j) { return j; }
  int touched = 0;
};

TEST(ShellBind, ConvertsArgumentsAndResults) {
  Sample s;
  std::vector<shell::BoundMethod> methods = {
      shell::Bind("Concat", s, &Sample::Concat),    shell::Bind("Check", s, &Sample::Check),
      shell::Bind("Twice", s, &Sample::Twice),      shell::Bind("Touch", s, &Sample::Touch),
      shell::Bind("Progress", s, &Sample::Progress), shell::Bind("Pass", s, &Sample::Pass),
  };
  auto find = [&](const std::string& name) -> const shell::Method& {
    for (const auto& m : methods) {
      if (m.name == name) return m.call;
    }
    throw std::logic_error("no method " + name);
  };

  const struct {
    const char* method;
    const char* args;
    const char* result;  // JSON, or nullptr when an error is expected
    const char* error;
  } cases[] = {
      // results of each return shape
      {"Concat", R"(["a", 5])", R"("a5")", nullptr},
      {"Check", "[true]", "null", nullptr},
      {"Check", "[false]", nullptr, "check failed"},
      {"Twice", "[21]", "42", nullptr},
      {"Twice", "[-1]", nullptr, "negative"},
      {"Touch", "[]", "null", nullptr},
      {"Progress", "[]", R"({"step":"preflight","status":"running","message":"Checking…","percent":5})", nullptr},
      {"Pass", R"([{"a":[1,null]}])", R"({"a":[1,null]})", nullptr},
      // arguments that do not fit
      {"Concat", R"(["a"])", nullptr, "Concat: expected 2 arguments, received 1"},
      {"Concat", R"(["a", 1, 2])", nullptr, "Concat: expected 2 arguments, received 3"},
      {"Concat", R"([1, 1])", nullptr, "Concat: argument 1 cannot take a number"},
      {"Concat", R"(["a", "1"])", nullptr, "Concat: argument 2 cannot take a string"},
      {"Check", R"([1])", nullptr, "Check: argument 1 cannot take a number"},
      {"Check", R"([null])", nullptr, "Check: argument 1 cannot take a null"},
      {"Touch", R"({})", nullptr, "Touch: the arguments are not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto result = find(c.method)(Json::parse(c.args));
    if (c.result != nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, Json::parse(c.result));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  EXPECT_EQ(s.touched, 1);  // the refused call did not run
}

// ---- the page as the window serves it -------------------------------------------------------------

TEST(ShellBridge, WindowPageIsMarkedAndRunsTheBridgeFirst) {
  const struct {
    const char* name;
    const char* html;
    const char* title;
    const char* script;
    const char* want;
  } cases[] = {
      {"mark only", "<!doctype html><html><head><title>Page</title></head><body></body></html>", "", "",
       "<!doctype html><html><head><meta name=\"elvo-window\" content=\"app\"><title>Page</title></head><body></body></html>"},
      {"title and script", "<html><HEAD lang=\"en\"><TITLE>Page</TITLE><script src=a.js></script></HEAD></html>",
       "A <b> & \"C\"", "run()",
       "<html><HEAD lang=\"en\"><meta name=\"elvo-window\" content=\"app\"><script>run()</script>"
       "<title>A &lt;b&gt; &amp; &quot;C&quot;</title><script src=a.js></script></HEAD></html>"},
      {"no head", "<!DOCTYPE html><p>x", "T", "",
       "<title>T</title><!DOCTYPE html><meta name=\"elvo-window\" content=\"app\"><p>x"},
      {"nothing at all", "", "", "go()", "<meta name=\"elvo-window\" content=\"app\"><script>go()</script>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::WindowPage(c.html, c.title, c.script), c.want);
  }
  // The script carries the nonce that lets it past the page's content policy.
  EXPECT_EQ(shell::WindowPage("<head></head>", "", "go()", "0123abcd"),
            "<head><meta name=\"elvo-window\" content=\"app\"><script nonce=\"0123abcd\">go()</script></head>");
}

constexpr char kIndexOnly[] = "<!doctype html><title>x</title>";
const shell::Asset kMinimalAssets[] = {{"index.html", kIndexOnly}};

// ---- the dispatcher both windows share -----------------------------------------------------------------

// A backend that only writes down what reaches it.
struct RecordingCarrier : shell::Carrier {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, Json>> delivered;
  int closeRequests = 0;
  int drags = 0;
  std::vector<std::string> opened;

  void Deliver(uint64_t page, std::string message) override {
    std::lock_guard lock(mu);
    delivered.emplace_back(page, Json::parse(message));
    cv.notify_all();
  }
  void RequestClose() override {
    std::lock_guard lock(mu);
    ++closeRequests;
  }
  void OpenExternal(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
  }
  void StartDrag() override {
    std::lock_guard lock(mu);
    ++drags;
  }
  // The n-th message delivered (0-based), waiting for it.
  std::pair<uint64_t, Json> message(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return delivered.size() > n; })) {
      ADD_FAILURE() << "message " << n << " never came";
      return {};
    }
    return delivered[n];
  }
};

// A bound call that runs until the test lets it end.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void waitOpen() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

std::string callText(uint64_t id, const std::string& method, const Json& args = Json::array()) {
  return connector::EncodeJSON(Json{{"t", "call"}, {"id", id}, {"m", method}, {"a", args}});
}

TEST(ShellDispatcher, CarriesCallsAnswersEventsAndRequests) {
  shell::WindowOptions options;
  options.assets = kMinimalAssets;
  shell::Context* seen = nullptr;
  options.onStartup = [&](shell::Context* ctx) { seen = ctx; };
  options.methods = {
      {"Echo", [](const Json& args) -> connector::Result<Json> { return args; }},
      {"Throws", [](const Json&) -> connector::Result<Json> { throw std::runtime_error("thrown inside"); }},
  };
  shell::Context ctx(options);
  ASSERT_TRUE(ctx.Open());
  EXPECT_EQ(ctx.MethodNames(), (std::vector<std::string>{"Echo", "Throws"}));
  RecordingCarrier carrier;
  ctx.Start(carrier);
  EXPECT_EQ(seen, &ctx) << "the start-up hook gets the window's handle";
  const uint64_t page = ctx.NewPage();

  const struct {
    const char* name;
    std::string text;
    Json reply;
  } calls[] = {
      {"an answer", callText(1, "Echo", Json::array({"a", 2})),
       Json{{"t", "reply"}, {"id", 1}, {"ok", true}, {"v", Json::array({"a", 2})}}},
      {"no such method", callText(2, "Missing"),
       Json{{"t", "reply"}, {"id", 2}, {"ok", false}, {"e", "no bound method named Missing"}}},
      {"a method that throws", callText(3, "Throws"),
       Json{{"t", "reply"}, {"id", 3}, {"ok", false}, {"e", "thrown inside"}}},
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].name);
    ASSERT_TRUE(ctx.Receive(page, calls[i].text));
    EXPECT_EQ(carrier.message(i), std::make_pair(page, calls[i].reply));
  }

  EXPECT_FALSE(ctx.Receive(page, R"({"t":"call","id":1)"));
  ASSERT_TRUE(ctx.Receive(page, R"({"t":"quit"})"));
  ASSERT_TRUE(ctx.Receive(page, R"({"t":"drag"})"));
  shell::EmitEvent(&ctx, "install:progress", Json{{"percent", 5}});
  EXPECT_EQ(carrier.message(3), std::make_pair(shell::kAnyPage, Json{{"t", "event"}, {"n", "install:progress"}, {"p", {{"percent", 5}}}}));
  for (const char* url : {"https://elvodental.com/help", "mailto:support@example.com", "file:///etc/passwd",
                          "x-elvo-unhandled-scheme:nothing", "javascript:alert(1)"}) {
    shell::OpenURL(&ctx, url);
  }
  shell::Quit(&ctx);
  ctx.Wait();
  std::lock_guard lock(carrier.mu);
  EXPECT_EQ(carrier.closeRequests, 2);
  EXPECT_EQ(carrier.drags, 1);
  // Only what a person may be sent to reaches the desktop.
  EXPECT_EQ(carrier.opened, (std::vector<std::string>{"https://elvodental.com/help", "mailto:support@example.com"}));
}

// A reloaded page numbers its calls from 1 again: the answer to the old page's call 1 must not
// settle the new page's call 1.
TEST(ShellDispatcher, AnswersForAReplacedPageAreDropped) {
  Latch held;
  shell::WindowOptions options;
  options.assets = kMinimalAssets;
  options.methods = {
      {"Hold", [&](const Json&) -> connector::Result<Json> {
         held.waitOpen();
         return Json("for the old page");
       }},
      {"Echo", [](const Json& args) -> connector::Result<Json> { return args; }},
  };
  shell::Context ctx(options);
  ASSERT_TRUE(ctx.Open());
  RecordingCarrier carrier;
  ctx.Start(carrier);
  const uint64_t first = ctx.NewPage();
  ASSERT_TRUE(ctx.Receive(first, callText(1, "Hold")));
  held.waitEntered();
  const uint64_t second = ctx.NewPage();
  EXPECT_FALSE(ctx.IsCurrent(first));
  EXPECT_TRUE(ctx.IsCurrent(second));
  EXPECT_TRUE(ctx.IsCurrent(shell::kAnyPage));
  held.release();
  ctx.Wait();  // the old page's answer has been dealt with
  ASSERT_TRUE(ctx.Receive(second, callText(1, "Echo", Json::array({"new"}))));
  ctx.Wait();
  std::lock_guard lock(carrier.mu);
  ASSERT_EQ(carrier.delivered.size(), 1u);
  EXPECT_EQ(carrier.delivered[0],
            std::make_pair(second, Json{{"t", "reply"}, {"id", 1}, {"ok", true}, {"v", Json::array({"new"})}}));
}

TEST(ShellDispatcher, OnceTheWindowHasGoneNothingReachesItAndRunningCallsEnd) {
  Latch held;
  std::atomic<int> closedHooks{0};
  std::atomic<bool> heldWhenClosed{false};
  shell::WindowOptions options;
  options.assets = kMinimalAssets;
  options.methods = {{"Hold", [&](const Json&) -> connector::Result<Json> {
                        held.waitOpen();
                        return Json(true);
                      }}};
  options.onClosed = [&] {
    ++closedHooks;
    std::lock_guard lock(held.mu);
    heldWhenClosed = !held.open;
  };
  shell::Context ctx(options);
  ASSERT_TRUE(ctx.Open());
  RecordingCarrier carrier;
  ctx.Start(carrier);
  const uint64_t page = ctx.NewPage();
  ASSERT_TRUE(ctx.Receive(page, callText(1, "Hold")));
  held.waitEntered();

  ctx.Closed();
  ctx.Closed();
  EXPECT_EQ(closedHooks, 1);
  EXPECT_TRUE(heldWhenClosed) << "the hook runs while the call still runs";
  shell::EmitEvent(&ctx, "install:progress", Json::object());
  shell::Quit(&ctx);
  shell::OpenURL(&ctx, "https://elvodental.com/");
  held.release();
  ctx.Wait();
  std::lock_guard lock(carrier.mu);
  EXPECT_TRUE(carrier.delivered.empty());
  EXPECT_EQ(carrier.closeRequests, 0);
  EXPECT_TRUE(carrier.opened.empty());
}

TEST(ShellDispatcher, OneWindowAtATime) {
  shell::WindowOptions options;
  options.assets = kMinimalAssets;
  {
    shell::Context first(options);
    ASSERT_TRUE(first.Open());
    shell::Context second(options);
    auto refused = second.Open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the window is already running");
    // Through the shell as the program opens it, with either backend.
    auto run = shell::Run(options);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "the window is already running");
  }
  shell::Context again(options);
  EXPECT_TRUE(again.Open()) << "the window is free again once the first has gone";
}

// ---- the backends ----------------------------------------------------------------------------------

// The window tests run through each backend: GTK/WebKitGTK in this process, and the system's
// Chromium in app mode (the Windows window), chosen the way the program chooses it.
class ShellBackend : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
#if !ELVO_WINDOW_SHELL
    GTEST_SKIP() << "this build has no window shell";
#endif
    if (browser()) {
      auto found = shell::browser::FindBrowser();
      if (!found) GTEST_SKIP() << found.error().message() << " (scripts/install-deps.sh installs it)";
      env.Set("ELVO_SHELL", "browser");
    } else {
      env.Set("ELVO_SHELL", std::nullopt);
    }
  }
  bool browser() const { return std::string_view(GetParam()) == "browser"; }

  testsupport::EnvOverride env;
};

std::string backendName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// ---- options refused before any window opens -----------------------------------------------------


class ShellRun : public ShellBackend {};
INSTANTIATE_TEST_SUITE_P(Backends, ShellRun, ::testing::Values("gtk", "browser"), backendName);

TEST_P(ShellRun, RefusesBadOptions) {
  shell::Method noop = [](const Json&) -> connector::Result<Json> { return Json(nullptr); };
  const struct {
    const char* name;
    std::vector<shell::BoundMethod> methods;
    bool withIndex;
    const char* error;
  } cases[] = {
      {"no index", {}, false, "the page assets have no index.html"},
      {"bad name", {{"not-a-name", noop}}, true, "bad bound method name \"not-a-name\""},
      {"twice", {{"A", noop}, {"A", noop}}, true, "bound method A is bound twice"},
      {"empty function", {{"A", shell::Method()}}, true, "bound method A has no function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::WindowOptions options;
    options.methods = c.methods;
    if (c.withIndex) options.assets = kMinimalAssets;
    bool started = false;
    options.onStartup = [&](shell::Context*) { started = true; };
    auto status = shell::Run(options);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_FALSE(started);
  }
}

TEST(ShellRun, FailsWithoutADisplay) {
#if !ELVO_WINDOW_SHELL
  GTEST_SKIP() << "this build has no window shell";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process, so that this process's toolkit state stays untouched.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        shell::WindowOptions options;
        options.assets = kMinimalAssets;
        auto status = shell::Run(options);
        if (status) std::exit(1);
        fprintf(stderr, "Error: %s\n", status.error().message().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Error: cannot create the window: no display is available");
}

// ---- a real window -------------------------------------------------------------------------------

constexpr char kTestIndex[] = R"HTML(<!doctype html>
<html lang="en">
<head>
  <title>shell test</title>
  <link rel="stylesheet" crossorigin href="/assets/test.css">
  <script type="module" crossorigin src="/assets/test.js"></script>
</head>
<body>
  <h1 id="title">Shell test …</h1>
  <div class="card"><img src="/assets/logo.png" width="48" height="48" alt=""><p id="status">running</p></div>
</body>
</html>
)HTML";

constexpr char kTestCss[] = R"CSS(
html { --shell-draggable: drag; }
body { --loaded: yes; margin: 0; padding: 32px; font-family: sans-serif; color: #111827; }
.card { --shell-draggable: no-drag; background: #ecfdf5; color: #0f766e; padding: 24px; border-radius: 12px; }
)CSS";

// The page runs every check, hands the results to Report, has its window photographed and quits.
constexpr char kTestJs[] = R"JS(
const App = window.backend.App;
const results = {};
const TRICKY = 'quote " backslash \\ </script> <b>&amp; \u2028 \u2029 \u00fcn\u00ef \ud83d\ude00 \n end';
const settle = (p) => p.then(
  (v) => ({ ok: true, v: v === undefined ? '<undefined>' : v }),
  (e) => ({ ok: false, e: e, type: typeof e }));
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));

async function main() {
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r));
  results.firstCall = await settle(App.StartupSeen());
  results.methods = Object.keys(App).sort();
  results.secure = window.isSecureContext;
  results.css = getComputedStyle(document.body).getPropertyValue('--loaded').trim();
  results.title = document.getElementById('title').textContent;
  results.dark = matchMedia('(prefers-color-scheme: dark)').matches;
  results.viewport = [window.innerWidth, window.innerHeight];

  results.echo = await settle(App.Echo(TRICKY, 42, true, { nested: [1, 'two', null] }));
  results.tricky = await settle(App.Tricky());
  results.fail = await settle(App.Fail());
  results.nothing = await settle(App.Nothing());
  results.wrongType = await settle(App.Echo(1, 42, true, null));
  results.wrongCount = await settle(App.Echo('x'));
  results.overlap = await Promise.all([settle(App.Rendezvous()), settle(App.Rendezvous())]);

  const ticks = [];
  let second = 0;
  window.shell.on('tick', (p) => ticks.push(p));
  window.shell.on('tick', () => { second++; });
  window.shell.on('tick', () => { throw new Error('a failing subscriber'); });
  results.burst = await settle(App.EmitBurst(50));
  results.ticks = ticks.slice();
  results.secondSubscriber = second;
  window.shell.off('tick');
  await App.EmitBurst(3);
  results.ticksAfterOff = ticks.length + second - 100;

  const png = await fetch('/assets/logo.png');
  results.png = [png.status, png.headers.get('content-type'), (await png.arrayBuffer()).byteLength];
  results.htmlType = (await fetch('/')).headers.get('content-type');
  const missing = await fetch('/assets/missing.js');
  results.missing = missing.status;

  const before = { backend: window.backend, app: window.backend.App, echo: App.Echo,
                   shell: window.shell, on: window.shell.on, receive: window.__elvoShellReceive };
  const attempts = [
    () => { window.backend = {}; },
    () => { window.backend.App = {}; },
    () => { window.backend.App.Echo = () => 'hacked'; },
    () => { window.backend.App.Extra = () => 1; },
    () => { delete window.backend; },
    () => { Object.defineProperty(window, 'backend', { value: {} }); },
    () => { Object.setPrototypeOf(window.backend.App, { Echo() {} }); },
    () => { window.shell = {}; },
    () => { window.shell.on = () => {}; },
    () => { window.__elvoShellReceive = () => {}; },
  ];
  let threw = 0;
  for (const attempt of attempts) { try { attempt(); } catch (e) { threw++; } }
  // Replacing the browser's own pieces later must not reach the bridge either.
  try { window.webkit.messageHandlers.elvoShell.postMessage = () => {}; } catch (e) {}
  JSON.stringify = () => '{"t":"quit"}';
  results.tamperThrew = threw;
  results.tamperAttempts = attempts.length;
  results.intact = window.backend === before.backend && window.backend.App === before.app &&
      window.backend.App.Echo === before.echo && window.shell === before.shell &&
      window.shell.on === before.on && window.__elvoShellReceive === before.receive &&
      !('Extra' in window.backend.App) && Object.isFrozen(window.backend) &&
      Object.isFrozen(window.backend.App) && Object.isFrozen(window.shell);
  results.afterTamper = await settle(App.Echo('still', 1, false, null));

  await App.OpenUnhandledURL();
  document.getElementById('status').textContent = 'checks done';
  await frame();
  await frame();
  results.screenshot = await settle(App.Screenshot());

  // Drag regions: the page background moves the window, the card and its content do not.
  const press = (el, button) =>
    !el.dispatchEvent(new MouseEvent('mousedown', { button: button, bubbles: true, cancelable: true }));
  results.dragRegions = {
    background: press(document.body, 0),
    card: press(document.querySelector('.card'), 0),
    inCard: press(document.getElementById('status'), 0),
    rightButton: press(document.body, 2),
  };
  results.drag = await settle(App.DragWindow());
  await App.Report(results);
  window.shell.quit();
}

main().catch((e) => App.Report({ crashed: String((e && e.stack) || e) }).finally(() => window.shell.quit()));
)JS";

constexpr char kTestPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10"
    "\x08\x02\x00\x00\x00\x90\x91\x68\x36\x00\x00\x00\x16\x49\x44\x41\x54\x78\x9c\x63\xe0\x2f\xcb\x23"
    "\x09\x31\x8c\x6a\x18\xd5\x30\x7c\x35\x00\x00\xd1\xcd\xf3\x01\xe5\x87\xb7\xbc\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82";

const shell::Asset kTestAssets[] = {
    {"index.html", kTestIndex},
    {"assets/test.css", kTestCss},
    {"assets/test.js", kTestJs},
    {"assets/logo.png", std::string_view(kTestPng, sizeof kTestPng - 1)},
};

constexpr char kTitle[] = "ElvoDental Connect";

// The number after a label in a tool's output ("Width: 620"), or -1.
int intOf(const std::string& text, const std::string& label) {
  const auto pos = text.find(label);
  return pos == std::string::npos ? -1 : std::atoi(text.c_str() + pos + label.size());
}

// The methods the test page calls, and what the program side saw.
struct TestApi {
  std::atomic<shell::Context*> ctx{nullptr};
  std::atomic<bool> startupRan{false};
  std::atomic<int> callsBeforeStartup{0};
  std::atomic<int> calls{0};
  bool pageCanDrag = true;

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::optional<Json> report;
  std::string echoedText;
  std::string screenshotPath;
  std::string geometry;  // what xwininfo says about the window

  void noteCall() {
    ++calls;
    if (!startupRan) ++callsBeforeStartup;
  }

  bool StartupSeen() {
    noteCall();
    return startupRan && ctx.load() != nullptr;
  }

  Json Echo(std::string text, int number, bool flag, Json extra) {
    noteCall();
    {
      std::lock_guard lock(mu);
      if (echoedText.empty()) echoedText = text;
    }
    return Json::array({text, number, flag, extra});
  }

  std::string Tricky() {
    noteCall();
    return "</script>\xff bad";
  }

  connector::Status Fail() {
    noteCall();
    return connector::Fail("it failed: \"badly\" </script>");
  }

  void Nothing() { noteCall(); }

  // Returns true only when the other call is in flight at the same time.
  bool Rendezvous() {
    noteCall();
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
  }

  // Emits from a thread that is neither the window's nor the call's, as an install does.
  int EmitBurst(int n) {
    noteCall();
    std::thread emitter([&] {
      for (int i = 0; i < n; ++i) shell::EmitEvent(ctx.load(), "tick", Json{{"i", i}});
    });
    emitter.join();
    return n;
  }

  void OpenUnhandledURL() {
    noteCall();
    shell::OpenURL(ctx.load(), "x-elvo-unhandled-scheme:nothing");
  }

  // Presses the left button on the page background, moves the pointer until the window follows
  // (the move starts only after the press has been through the page) and releases it.
  connector::Result<Json> DragWindow() {
    noteCall();
    if (!pageCanDrag) return Json{{"dx", 0}, {"dy", 0}};
    auto origin = [] {
      std::string info;
      testsupport::RunProgram({"xwininfo", "-name", kTitle}, &info);
      return std::pair{intOf(info, "Absolute upper-left X: "), intOf(info, "Absolute upper-left Y: ")};
    };
    auto xdotool = [](std::vector<std::string> args) {
      args.insert(args.begin(), "xdotool");
      return testsupport::RunProgram(args);
    };
    const auto before = origin();
    const int x = before.first + 300;
    const int y = before.second + 600;
    if (xdotool({"mousemove", std::to_string(x), std::to_string(y)}) != 0) {
      return connector::Fail("xdotool is missing or failed (scripts/install-deps.sh installs it)");
    }
    xdotool({"mousedown", "1"});
    auto now = before;
    for (int i = 0; i < 500 && now == before; ++i) {
      xdotool({"mousemove", std::to_string(x + 60 + i % 2), std::to_string(y + 40)});
      now = origin();
    }
    xdotool({"mouseup", "1"});
    const auto after = origin();
    return Json{{"dx", after.first - before.first}, {"dy", after.second - before.second}};
  }

  connector::Status Screenshot() {
    noteCall();
    std::filesystem::create_directories(std::filesystem::path(screenshotPath).parent_path());
    std::string out;
    const int rc = testsupport::RunProgram({"import", "-window", kTitle, screenshotPath}, &out);
    std::string info;
    testsupport::RunProgram({"xwininfo", "-name", kTitle}, &info);
    std::lock_guard lock(mu);
    geometry = info;
    if (rc != 0) return connector::Failf("import exited with {}: {}", rc, out);
    return connector::Ok();
  }

  void Report(Json results) {
    noteCall();
    std::lock_guard lock(mu);
    report = std::move(results);
  }
};

// Fails the test and closes the window if the page never finishes.
class Deadline {
 public:
  Deadline(TestApi& api, std::chrono::seconds limit)
      : thread_([this, &api, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            ADD_FAILURE() << "the page did not quit within " << limit.count() << " s";
            shell::Quit(api.ctx.load());
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class ShellWindow : public ShellBackend {};
INSTANTIATE_TEST_SUITE_P(Backends, ShellWindow, ::testing::Values("gtk", "browser"), backendName);

TEST_P(ShellWindow, PageReachesBoundMethodsAndEvents) {
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  // A dark desktop setting must not turn the page dark.
  const char* savedTheme = std::getenv("GTK_THEME");
  const std::string savedThemeValue = savedTheme != nullptr ? savedTheme : "";
  ::setenv("GTK_THEME", "Adwaita:dark", 1);

  TestApi api;
  api.pageCanDrag = !browser();
  api.screenshotPath = std::string(ELVO_BINARY_DIR) + "/screenshots/shell.png";
  std::filesystem::remove(api.screenshotPath);

  shell::WindowOptions options;
  options.title = kTitle;
  options.width = 620;
  options.height = 720;
  options.minWidth = 620;
  options.minHeight = 520;
  options.maxWidth = 620;
  options.maxHeight = 820;
  options.resizable = false;
  options.background = shell::Color{255, 255, 255, 1};
  options.theme = shell::Theme::Light;
  options.assets = kTestAssets;
  options.consoleToStdout = true;
  options.onStartup = [&](shell::Context* ctx) {
    api.ctx = ctx;
    api.startupRan = true;
  };
  options.methods = {
      shell::Bind("StartupSeen", api, &TestApi::StartupSeen),
      shell::Bind("Echo", api, &TestApi::Echo),
      shell::Bind("Tricky", api, &TestApi::Tricky),
      shell::Bind("Fail", api, &TestApi::Fail),
      shell::Bind("Nothing", api, &TestApi::Nothing),
      shell::Bind("Rendezvous", api, &TestApi::Rendezvous),
      shell::Bind("EmitBurst", api, &TestApi::EmitBurst),
      shell::Bind("OpenUnhandledURL", api, &TestApi::OpenUnhandledURL),
      shell::Bind("Screenshot", api, &TestApi::Screenshot),
      shell::Bind("DragWindow", api, &TestApi::DragWindow),
      shell::Bind("Report", api, &TestApi::Report),
  };

  connector::Status status;
  {
    Deadline deadline(api, std::chrono::seconds(120));
    status = shell::Run(options);
  }
  if (savedTheme != nullptr) {
    ::setenv("GTK_THEME", savedThemeValue.c_str(), 1);
  } else {
    ::unsetenv("GTK_THEME");
  }
  ASSERT_TRUE(status) << status.error().message();

  std::lock_guard lock(api.mu);
  ASSERT_TRUE(api.report.has_value()) << "the page never reported";
  const Json& r = *api.report;
  ASSERT_FALSE(r.contains("crashed")) << r["crashed"];
  SCOPED_TRACE(r.dump(2));

  // The hook ran before anything of the page could call in.
  EXPECT_TRUE(api.startupRan);
  EXPECT_EQ(api.callsBeforeStartup, 0);
  EXPECT_EQ(r["firstCall"], Json::parse(R"({"ok":true,"v":true})"));

  // The page: every bound method and nothing else, a secure origin, assets with their types.
  EXPECT_EQ(r["methods"], Json::parse(R"(["DragWindow","Echo","EmitBurst","Fail","Nothing","OpenUnhandledURL",
      "Rendezvous","Report","Screenshot","StartupSeen","Tricky"])"));
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["css"], "yes");
  EXPECT_EQ(r["title"], "Shell test \xe2\x80\xa6");
  EXPECT_EQ(r["dark"], false);
  EXPECT_EQ(r["viewport"], Json::array({620, 720}));
  EXPECT_EQ(r["png"], Json::array({200, "image/png", 79}));
  EXPECT_EQ(r["htmlType"], "text/html; charset=utf-8");
  EXPECT_EQ(r["missing"], 404);

  // Calls: arguments and results in JSON, errors as plain strings, no value as undefined.
  const std::string tricky = "quote \" backslash \\ </script> <b>&amp; \xe2\x80\xa8 \xe2\x80\xa9 \xc3\xbcn\xc3\xaf \xf0\x9f\x98\x80 \n end";
  EXPECT_EQ(api.echoedText, tricky);
  EXPECT_EQ(r["echo"]["ok"], true);
  EXPECT_EQ(r["echo"]["v"], Json::array({tricky, 42, true, Json{{"nested", Json::array({1, "two", nullptr})}}}));
  EXPECT_EQ(r["tricky"]["v"], "</script>\xef\xbf\xbd bad");
  EXPECT_EQ(r["fail"], Json::parse(R"({"ok":false,"e":"it failed: \"badly\" </script>","type":"string"})"));
  EXPECT_EQ(r["nothing"], Json::parse(R"({"ok":true,"v":"<undefined>"})"));
  EXPECT_EQ(r["wrongType"], Json::parse(R"({"ok":false,"e":"Echo: argument 1 cannot take a number","type":"string"})"));
  EXPECT_EQ(r["wrongCount"], Json::parse(R"({"ok":false,"e":"Echo: expected 4 arguments, received 1","type":"string"})"));
  EXPECT_EQ(r["overlap"], Json::parse(R"([{"ok":true,"v":true},{"ok":true,"v":true}])"));

  // Events: all of them, in order, before the emitting call's answer; unsubscribe removes all.
  EXPECT_EQ(r["burst"], Json::parse(R"({"ok":true,"v":50})"));
  Json expectedTicks = Json::array();
  for (int i = 0; i < 50; ++i) expectedTicks.push_back(Json{{"i", i}});
  EXPECT_EQ(r["ticks"], expectedTicks);
  EXPECT_EQ(r["secondSubscriber"], 50);
  EXPECT_EQ(r["ticksAfterOff"], 0);

  // The bridge cannot be replaced or changed.
  EXPECT_EQ(r["tamperThrew"], r["tamperAttempts"]);
  EXPECT_EQ(r["intact"], true);
  EXPECT_EQ(r["afterTamper"], Json::parse(R"({"ok":true,"v":["still",1,false,null]})"));

  // Drag regions decide by the computed custom property, and a press on one moves the window.
  EXPECT_EQ(r["dragRegions"],
            Json::parse(R"({"background":true,"card":false,"inCard":false,"rightButton":false})"));
  ASSERT_EQ(r["drag"]["ok"], true) << r["drag"];
  // The browser's window moves by its own title bar only; the page cannot start a move there.
  if (!browser()) {
    EXPECT_GE(r["drag"]["v"]["dx"].get<int>(), 60);
    EXPECT_LE(r["drag"]["v"]["dx"].get<int>(), 61);
    EXPECT_EQ(r["drag"]["v"]["dy"], 40);
  }

  // The window as X sees it, and its picture.
  EXPECT_EQ(r["screenshot"], Json::parse(R"({"ok":true,"v":"<undefined>"})"));
  EXPECT_TRUE(std::filesystem::exists(api.screenshotPath)) << api.screenshotPath;
  EXPECT_EQ(intOf(api.geometry, "Width: "), 620) << api.geometry;
  EXPECT_EQ(intOf(api.geometry, "Height: "), 720) << api.geometry;
}

// The page's process ends under the window: Run reports it instead of showing a dead page.
constexpr char kCrashIndex[] = "<!doctype html><title>crash</title><script src=\"/assets/crash.js\"></script>";
const shell::Asset kCrashAssets[] = {{"index.html", kCrashIndex},
                                     {"assets/crash.js", "window.backend.App.KillPageProcess();"}};

// The processes this process started whose name starts with the prefix, by pid.
std::vector<int> childrenNamed(const std::string& prefix) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    const int ppid = std::atoi(line.c_str() + close + 4);  // ") S <ppid>"
    if (ppid == ::getpid() && name.rfind(prefix, 0) == 0) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Kills the process that shows the page: this process's web content process ("WebKitWebProcess",
// shortened by the kernel) or the browser.
bool killPageProcess(bool browser) {
  bool killed = false;
  for (int pid : childrenNamed(browser ? "chromium" : "WebKitWebProc")) killed = ::kill(pid, SIGKILL) == 0 || killed;
  return killed;
}

TEST_P(ShellWindow, ReportsTheEndOfThePageProcess) {
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  TestApi api;
  std::atomic<bool> killed{false};
  shell::WindowOptions options;
  options.title = "crash test";
  options.assets = kCrashAssets;
  options.onStartup = [&](shell::Context* ctx) { api.ctx = ctx; };
  options.methods = {{"KillPageProcess", [&](const Json&) -> connector::Result<Json> {
                        killed = killPageProcess(browser());
                        return Json(nullptr);
                      }}};
  connector::Status status;
  {
    Deadline deadline(api, std::chrono::seconds(120));
    status = shell::Run(options);
  }
  ASSERT_TRUE(killed) << "no page process found to end";
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            browser() ? "the browser ended unexpectedly (exit code -1)" : "the web view's process crashed");
}


// ---- what the window lets the page do -------------------------------------------------------------

// The page tries what an administrator (or a page gone wrong) could do to leave the wizard: reload
// it with the keyboard, open the browser's menu, follow a link elsewhere, open a window, drop
// something on it, resize the window; and sends a call the transport cannot deliver.
constexpr char kRulesIndex[] = R"HTML(<!doctype html>
<html lang="en"><head><title>rules</title><script type="module" src="/assets/rules.js"></script></head>
<body><input id="code"><a id="away" href="https://example.invalid/">away</a> <a id="here" href="#here">here</a>
<p id="here">x</p></body></html>
)HTML";

constexpr char kRulesJs[] = R"JS(
const App = window.backend.App;
let unloading = false;
addEventListener('beforeunload', () => { unloading = true; });
const field = document.getElementById('code');
const typed = new Promise((resolve) => field.addEventListener('input', () => { if (field.value.includes('z')) resolve(); }));
// Whether the page's handlers refused the event (its default action does not happen).
const refused = (el, type, init) => {
  const Ctor = type.startsWith('key') ? KeyboardEvent : type.startsWith('drag') || type === 'drop' ? DragEvent : MouseEvent;
  return !el.dispatchEvent(new Ctor(type, Object.assign({ bubbles: true, cancelable: true }, init)));
};
async function main() {
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r));
  await App.Loaded();
  const r = {};
  r.marked = document.querySelector('meta[name="elvo-window"]') !== null;
  r.refused = {
    f5: refused(document.body, 'keydown', { key: 'F5' }),
    ctrlR: refused(document.body, 'keydown', { key: 'r', ctrlKey: true }),
    plainR: refused(field, 'keydown', { key: 'r' }),
    menuOnPage: refused(document.body, 'contextmenu', { button: 2 }),
    menuInField: refused(field, 'contextmenu', { button: 2 }),
    linkAway: refused(document.getElementById('away'), 'click', { button: 0 }),
    linkHere: refused(document.querySelector('a[href="#here"]'), 'click', { button: 0 }),
    dropOnPage: refused(document.body, 'drop', {}),
    dropInField: refused(field, 'drop', {}),
  };
  r.popup = window.open('https://example.invalid/', '_blank');
  // The real keys, through the window: F5 and Ctrl+R, then a z into the field, which arrives
  // after whatever the first two started.
  field.focus();
  const pressed = await App.PressReloadKeys();
  await typed;
  r.pressed = pressed;
  r.unloading = unloading;
  // More than the browser window's bridge takes in one message (WebKit's channel has no such limit).
  if (location.protocol !== 'elvo:') {
    r.big = await App.Size('x'.repeat(5 * 1024 * 1024)).then((v) => 'answered ' + v, (e) => typeof e + ': ' + e);
  }
  r.resized = (await App.ResizeAndWait()) ?? null;
  r.where = location.protocol;
  await App.Report(r);
  window.shell.quit();
}
main().catch((e) => App.Report({ crashed: String((e && e.stack) || e) }).finally(() => window.shell.quit()));
)JS";

const shell::Asset kRulesAssets[] = {{"index.html", kRulesIndex}, {"assets/rules.js", kRulesJs}};

// The window's geometry as X sees it.
std::pair<int, int> windowSize(const std::string& title) {
  std::string info;
  testsupport::RunProgram({"xwininfo", "-name", title}, &info);
  return {intOf(info, "Width: "), intOf(info, "Height: ")};
}

TEST_P(ShellWindow, OnlyItsOwnPageShowsInTheWindow) {
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  constexpr char title[] = "rules test";
  TestApi api;
  std::atomic<int> loads{0};
  shell::WindowOptions options;
  options.title = title;
  options.width = 620;
  options.height = 720;
  options.resizable = false;
  options.assets = kRulesAssets;
  options.onStartup = [&](shell::Context* ctx) { api.ctx = ctx; };
  options.methods = {
      {"Loaded", [&](const Json&) -> connector::Result<Json> {
         ++loads;
         return Json(nullptr);
       }},
      {"PressReloadKeys", [&](const Json&) -> connector::Result<Json> {
         auto w = testsupport::WindowDriver::Find(title, std::chrono::seconds(20));
         if (!w) return connector::Fail("no window to press keys in");
         w->Key("F5");
         w->Key("ctrl+r");
         w->Type("z");
         return Json(true);
       }},
      {"Size", [&](const Json& args) -> connector::Result<Json> { return Json(args.at(0).get_ref<const std::string&>().size()); }},
      {"ResizeAndWait", [&](const Json&) -> connector::Result<Json> {
         // The GTK window is of a fixed size and no page may change that; only the browser's app
         // window can be resized under the page.
         if (!browser()) return Json(nullptr);
         auto w = testsupport::WindowDriver::Find(title, std::chrono::seconds(20));
         if (!w) return connector::Fail("no window to resize");
         testsupport::RunProgram({"xdotool", "windowsize", w->id(), "760", "600"});
         // Back at its size, or whatever it shows after a while.
         (void)testsupport::Eventually([&] { return windowSize(title) == std::pair{620, 720}; }, std::chrono::seconds(10));
         const auto [width, height] = windowSize(title);
         return Json::array({width, height});
       }},
      shell::Bind("Report", api, &TestApi::Report),
  };
  connector::Status status;
  {
    Deadline deadline(api, std::chrono::seconds(120));
    status = shell::Run(options);
  }
  ASSERT_TRUE(status) << status.error().message();
  std::lock_guard lock(api.mu);
  ASSERT_TRUE(api.report.has_value()) << "the page never reported";
  const Json& r = *api.report;
  ASSERT_FALSE(r.contains("crashed")) << r["crashed"];
  SCOPED_TRACE(r.dump(2));

  // The window marks its page (a page on its own is a preview; in the window it is not).
  EXPECT_EQ(r["marked"], true);
  // Real reload keys reach neither a reload nor a second load of the page.
  EXPECT_EQ(r["pressed"], true);
  EXPECT_EQ(r["unloading"], false);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(r["popup"], nullptr) << "no window of its own";
  if (browser()) {
    // The browser would do each of these itself; the page's side refuses them, except in the field
    // (paste a code) and for a link within the page.
    EXPECT_EQ(r["refused"], Json::parse(R"({"f5":true,"ctrlR":true,"plainR":false,"menuOnPage":true,"menuInField":false,
        "linkAway":true,"linkHere":false,"dropOnPage":true,"dropInField":false})"));
    // A call the program never received fails at once, with a plain message.
    const std::string big = r["big"].get<std::string>();
    EXPECT_TRUE(big.starts_with("string: the setup program did not receive the call (")) << big;
    // Resized from outside, the window goes back to its size.
    EXPECT_EQ(r["resized"], Json::array({620, 720}));
  } else {
    // WebKit's window has no reload keys, filters its own menu and refuses other sites itself.
    EXPECT_EQ(r["refused"], Json::parse(R"({"f5":false,"ctrlR":false,"plainR":false,"menuOnPage":false,"menuInField":false,
        "linkAway":false,"linkHere":false,"dropOnPage":false,"dropInField":false})"));
    EXPECT_EQ(r["resized"], nullptr);
  }
  EXPECT_EQ(r["where"], browser() ? "http:" : "elvo:");
}

// Closing the window while the program works: the GTK window asks with the program's texts
// (Escape keeps it), the browser's closes at once here (the wizard's page asks there, in the
// browser's words). Either way the program hears of it while its call still runs, and Run waits
// for that call.
constexpr char kCloseIndex[] = "<!doctype html><title>close test</title><script src=\"/assets/close.js\"></script>";
const shell::Asset kCloseAssets[] = {{"index.html", kCloseIndex},
                                     {"assets/close.js", "window.backend.App.Work(); window.backend.App.TryClosing();"}};

TEST_P(ShellWindow, ClosingWhileTheProgramWorks) {
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  constexpr char title[] = "close test";
  const std::string shot = std::string(ELVO_BINARY_DIR) + "/screenshots/close-prompt.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  TestApi api;
  Latch work;
  std::atomic<int> prompts{0};
  std::atomic<int> closedHooks{0};
  std::atomic<bool> workingWhenClosed{false};
  std::atomic<bool> workEnded{false};
  std::atomic<bool> keptAfterEscape{false};
  std::string driveError;

  shell::WindowOptions options;
  options.title = title;
  options.width = 620;
  options.height = 720;
  options.assets = kCloseAssets;
  options.onStartup = [&](shell::Context* ctx) { api.ctx = ctx; };
  options.closePrompt = [&]() -> std::optional<shell::ClosePrompt> {
    ++prompts;
    if (workEnded) return std::nullopt;
    return shell::ClosePrompt{"Still working\xe2\x80\xa6", "Closing now leaves the work to finish on its own.", "Keep Open",
                              "Close Anyway"};
  };
  options.onClosed = [&] {
    ++closedHooks;
    {
      std::lock_guard lock(work.mu);
      workingWhenClosed = work.entered && !workEnded;
    }
    work.release();  // the work goes on to its end after the window
  };
  options.methods = {
      {"Work", [&](const Json&) -> connector::Result<Json> {
         work.waitOpen();
         workEnded = true;
         return Json(nullptr);
       }},
      {"TryClosing", [&](const Json&) -> connector::Result<Json> {
         work.waitEntered();
         auto fail = [&](const std::string& why) -> connector::Result<Json> {
           driveError = why;
           return connector::Fail(why);
         };
         auto w = testsupport::WindowDriver::Find(title, std::chrono::seconds(20));
         if (!w) return fail("the window did not appear");
         if (!w->AskToClose()) return fail("cannot ask the window to close");
         if (browser()) return Json(nullptr);
         auto dialog = w->FindOther(title, std::chrono::seconds(20));
         if (!dialog) return fail("no question before closing");
         (void)dialog->Shoot(shot);
         dialog->Key("Escape");
         if (!testsupport::Eventually([&] { return !dialog->Exists(); })) return fail("Escape did not answer the question");
         keptAfterEscape = w->Exists();
         if (!w->AskToClose()) return fail("cannot ask the window to close");
         auto again = w->FindOther(title, std::chrono::seconds(20));
         if (!again) return fail("no question the second time");
         // From the default answer (Keep Open) to the other one.
         again->Key("shift+Tab");
         again->Key("Return");
         return Json(nullptr);
       }},
  };
  connector::Status status;
  {
    Deadline deadline(api, std::chrono::seconds(120));
    status = shell::Run(options);
  }
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(driveError, "");
  EXPECT_EQ(closedHooks, 1);
  EXPECT_TRUE(workingWhenClosed) << "the program hears of the close while its call runs";
  EXPECT_TRUE(workEnded) << "Run returns only after the call has ended";
  if (browser()) {
    EXPECT_EQ(prompts, 0) << "the browser window leaves the question to the page";
  } else {
    EXPECT_EQ(prompts, 2);
    EXPECT_TRUE(keptAfterEscape);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

// ---- the browser window's bridge: only its own page gets in ----------------------------------------

namespace guard {

connector::ServerRequest request(const char* method, const char* path,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  connector::ServerRequest r;
  r.method = method;
  r.path = path;
  r.headers = std::move(headers);
  return r;
}

}  // namespace guard

TEST(ShellBrowserGuard, AdmitsOnlyItsOwnPageWithItsSession) {
  using shell::browser::Admission;
  const std::string secret(64, 'a');
  const shell::browser::Guard g{"127.0.0.1:4711", "http://127.0.0.1:4711", secret};
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:4711"};
  const std::pair<std::string, std::string> origin{"Origin", "http://127.0.0.1:4711"};
  const std::pair<std::string, std::string> cookie{"Cookie", "theme=x; elvo_session=" + secret + "; b=c"};
  const struct {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    Admission want;
  } cases[] = {
      // our page
      {"page with its cookie", "GET", "/", {host, cookie}, Admission::Session},
      {"call with cookie and origin", "POST", "/__elvo/message", {host, origin, cookie}, Admission::Session},
      {"launch address", "GET", "/__elvo/launch", {host}, Admission::Launch},
      {"cookie name in any case of the header", "GET", "/", {{"host", "127.0.0.1:4711"}, {"cookie", cookie.second}},
       Admission::Session},
      // no or a wrong session
      {"no cookie", "GET", "/", {host}, Admission::Refused},
      {"no cookie on a call", "POST", "/__elvo/message", {host, origin}, Admission::Refused},
      {"wrong secret", "GET", "/", {host, {"Cookie", "elvo_session=" + std::string(64, 'b')}}, Admission::Refused},
      {"secret cut short", "GET", "/", {host, {"Cookie", "elvo_session=" + secret.substr(1)}}, Admission::Refused},
      {"empty secret", "GET", "/", {host, {"Cookie", "elvo_session="}}, Admission::Refused},
      {"secret under another name", "GET", "/", {host, {"Cookie", "session=" + secret}}, Admission::Refused},
      {"launch by POST", "POST", "/__elvo/launch", {host, origin}, Admission::Refused},
      // DNS rebinding and other hosts
      {"rebound name", "GET", "/", {{"Host", "evil.example:4711"}, cookie}, Admission::Refused},
      {"localhost", "GET", "/", {{"Host", "localhost:4711"}, cookie}, Admission::Refused},
      {"other port", "GET", "/", {{"Host", "127.0.0.1:4712"}, cookie}, Admission::Refused},
      {"no port", "GET", "/", {{"Host", "127.0.0.1"}, cookie}, Admission::Refused},
      {"no host", "GET", "/", {cookie}, Admission::Refused},
      {"two hosts", "GET", "/", {host, {"Host", "evil.example"}, cookie}, Admission::Refused},
      {"rebound name at launch", "GET", "/__elvo/launch", {{"Host", "evil.example:4711"}}, Admission::Refused},
      // other pages
      {"call without origin", "POST", "/__elvo/message", {host, cookie}, Admission::Refused},
      {"call from another site", "POST", "/__elvo/message", {host, {"Origin", "http://evil.example"}, cookie},
       Admission::Refused},
      {"call from an opaque origin", "POST", "/__elvo/message", {host, {"Origin", "null"}, cookie}, Admission::Refused},
      {"call from another local port", "POST", "/__elvo/message", {host, {"Origin", "http://127.0.0.1:4712"}, cookie},
       Admission::Refused},
      {"two origins", "POST", "/__elvo/message", {host, origin, {"Origin", "http://evil.example"}, cookie},
       Admission::Refused},
      {"read from another site", "GET", "/__elvo/events", {host, {"Origin", "http://evil.example"}, cookie},
       Admission::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::browser::Admit(g, guard::request(c.method, c.path, c.headers)), c.want);
  }
}

// The page opens, the test plays another program on this machine, which can read the browser's
// command line, and tries to get in while the window is open and after it closed.
constexpr char kGuardIndex[] = "<!doctype html><title>guard</title><script src=\"/assets/guard.js\"></script>";
const shell::Asset kGuardAssets[] = {
    {"index.html", kGuardIndex},
    {"assets/guard.js", "window.backend.App.Probe().then(function () { window.shell.quit(); });"}};

TEST(ShellBrowserWindow, RefusesEveryoneButItsPage) {
#if !ELVO_WINDOW_SHELL
  GTEST_SKIP() << "this build has no window shell";
#endif
  auto found = shell::browser::FindBrowser();
  if (!found) GTEST_SKIP() << found.error().message();
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::EnvOverride env;
  env.Set("ELVO_SHELL", "browser");

  std::atomic<int> sensitiveCalls{0};
  int port = 0;
  std::string ticket;
  std::vector<std::pair<std::string, testsupport::RawResponse>> answers;
  TestApi api;
  shell::WindowOptions options;
  options.title = "guard test";
  options.assets = kGuardAssets;
  options.onStartup = [&](shell::Context* ctx) { api.ctx = ctx; };
  options.methods = {
      {"Sensitive", [&](const Json&) -> connector::Result<Json> {
         ++sensitiveCalls;
         return Json("the customer key");
       }},
      {"Probe", [&](const Json&) -> connector::Result<Json> {
         // The launch address, as any local program can read it.
         for (int pid : childrenNamed("chromium")) {
           std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
           std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
           static const std::regex app("--app=http://127\\.0\\.0\\.1:([0-9]+)/__elvo/launch\\?t=([0-9a-f]+)");
           std::smatch m;
           if (std::regex_search(cmdline, m, app)) {
             port = std::stoi(m[1].str());
             ticket = m[2].str();
           }
         }
         if (port == 0) return connector::Fail("no launch address on the browser's command line");
         const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
         const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
         const std::string call = R"({"t":"call","id":1,"m":"Sensitive","a":[]})";
         auto post = [&](const std::string& extra) {
           return "POST /__elvo/message?page=0123456789abcdef HTTP/1.1\r\n" + host + extra +
                  "Content-Type: text/plain\r\nContent-Length: " + std::to_string(call.size()) +
                  "\r\nConnection: close\r\n\r\n" + call;
         };
         const std::vector<std::pair<std::string, std::string>> attempts = {
             {"call without the cookie", post(origin)},
             {"call with a made-up cookie", post(origin + "Cookie: elvo_session=" + std::string(64, '0') + "\r\n")},
             {"the used launch ticket again",
              "GET /__elvo/launch?t=" + ticket + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
             {"the page under a rebound name",
              "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"},
             {"the event stream (answers) without the cookie",
              "GET /__elvo/events?page=0123456789abcdef HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
             {"the page without the cookie", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
         };
         for (const auto& [name, bytes] : attempts) answers.emplace_back(name, testsupport::RawHttpExchange(port, bytes));
         return Json(nullptr);
       }},
  };
  connector::Status status;
  {
    Deadline deadline(api, std::chrono::seconds(90));
    status = shell::Run(options);
  }
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_NE(port, 0) << "the page never probed";
  ASSERT_EQ(answers.size(), 6u);
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer.status, 403) << answer.raw;
    EXPECT_EQ(answer.headers.count("set-cookie"), 0u);
    EXPECT_EQ(answer.body.find("customer key"), std::string::npos);
  }

  // After the window: nobody listens any more.
  const std::string replay = "POST /__elvo/message?page=0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port) + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  EXPECT_EQ(testsupport::RawHttpExchange(port, replay, std::chrono::seconds(2)).status, 0);
  EXPECT_EQ(sensitiveCalls, 0);
}

// ---- a browser that hands its window to another copy of itself -------------------------------------

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The browser ends before the page ever connects: with 0 it may have handed the window to another
// copy of itself, so that is a failure only once no page has come within the hand-off wait; any
// other code is a failure at once.
TEST(ShellBrowserWindow, BrowserThatEndsBeforeThePageConnects) {
  const struct {
    const char* name;
    const char* script;
    const char* error;
  } cases[] = {
      {"ends with 0 and no copy takes over", "exit 0\n", "the browser ended before it showed the window"},
      {"fails", "exit 3\n", "the browser ended unexpectedly (exit code 3)"},
  };
  testsupport::TempDir dir;
  testsupport::EnvOverride env;
  env.Set("ELVO_SHELL", "browser");
  connector::Timing shortened;
  shortened.browserHandOffWait = std::chrono::milliseconds(300);
  connector::ScopedTiming timing(shortened);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string browser = dir.Join("browser.sh");
    writeScript(browser, c.script);
    env.Set("ELVO_BROWSER", browser);
    shell::WindowOptions options;
    options.assets = kMinimalAssets;
    auto status = shell::Run(options);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// The page of the hand-off test: whatever its content policy stops is reported, then the bridge
// is used and the window quits.
constexpr char kHandOffIndex[] = R"HTML(<!doctype html><html><head><title>hand-off</title>
<script src="/assets/handoff.js"></script></head><body>
<script>window.inlineRan = true;</script></body></html>)HTML";
constexpr char kHandOffJs[] = R"JS(
const seen = [];
document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
addEventListener('load', async () => {
  let fetched = 'no';
  try { await fetch('http://127.0.0.2:9/'); fetched = 'yes'; } catch (e) { fetched = 'refused'; }
  await new Promise((r) => setTimeout(r, 0));
  const answer = await window.backend.App.Probe({ inlineRan: window.inlineRan === true, seen: seen,
                                                  fetched: fetched });
  if (answer === 'ok') window.shell.quit();
});
)JS";
const shell::Asset kHandOffAssets[] = {{"index.html", kHandOffIndex}, {"assets/handoff.js", kHandOffJs}};

// Whether a process is gone (or a zombie nobody has reaped yet).
bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A Chromium-family browser started with administrator rights on Windows relaunches itself without
// them and ends with 0 before the page has connected, unless told not to. The stand-ins here do the
// same with the real browser on Linux: they start it in a session of its own, outside the window's
// process group, and end. The window must still come, work and close, also when the copy is still
// on its way out of the group as the stand-in ends.
TEST(ShellBrowserWindow, WindowHandedToAnotherCopyStillWorks) {
#if !ELVO_WINDOW_SHELL
  GTEST_SKIP() << "this build has no window shell";
#endif
  auto found = shell::browser::FindBrowser();
  if (!found) GTEST_SKIP() << found.error().message();
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  const std::string start = "setsid \"" + *found + "\" \"$@\" </dev/null >/dev/null 2>&1";
  const struct {
    const char* name;
    std::string script;  // writes the copy's pid to $PIDFILE (the subshell that execs it keeps its pid)
  } cases[] = {
      // As the real hand-off: the stand-in ends once the copy has left its process group.
      {"ends once the copy is on its own",
       start + " &\ncopy=$!\necho $copy >\"$PIDFILE\"\nown=$(ps -o pgid= -p $$)\n"
               "for i in $(seq 200); do\n  [ \"$(ps -o pgid= -p $copy)\" != \"$own\" ] && break\n  sleep 0.05\n"
               "done\nexit 0\n"},
      // The copy leaves the group a moment after the stand-in has ended.
      {"ends before the copy has left", "(sleep 1; exec " + start + ") &\necho $! >\"$PIDFILE\"\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string pidFile = dir.Join("copy.pid");
    const std::string browser = dir.Join("browser.sh");
    writeScript(browser, c.script);
    testsupport::EnvOverride env;
    env.Set("ELVO_SHELL", "browser");
    env.Set("ELVO_BROWSER", browser);
    env.Set("PIDFILE", pidFile);
    // What is tested is that the window comes, not how soon: a browser started cold on a loaded
    // machine (or under a sanitizer) may take longer than the program's 15 s.
    connector::Timing patient;
    patient.browserHandOffWait = std::chrono::seconds(60);
    connector::ScopedTiming timing(patient);

    TestApi api;
    std::optional<Json> seen;
    shell::WindowOptions options;
    options.title = "hand-off test";
    options.assets = kHandOffAssets;
    options.onStartup = [&](shell::Context* ctx) { api.ctx = ctx; };
    options.methods = {{"Probe", [&](const Json& args) -> connector::Result<Json> {
                          seen = args.at(0);
                          return Json("ok");
                        }}};
    connector::Status status;
    {
      Deadline deadline(api, std::chrono::seconds(90));
      status = shell::Run(options);
    }
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0) << "the stand-in never started the browser";
    // The copy closes its window when the program tells it to; it is not ours to end.
    const bool copyEnded =
        testsupport::Eventually([&] { return processGone(pid); }, std::chrono::seconds(20));
    if (!copyEnded) ::kill(-pid, SIGKILL);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(copyEnded) << "the browser that took the window over did not close it";
    ASSERT_TRUE(seen.has_value()) << "the page never reached the program";
    // The page's content policy: no inline script but the bridge, no connection to anywhere else.
    EXPECT_EQ((*seen)["inlineRan"], false);
    EXPECT_EQ((*seen)["fetched"], "refused");
    const std::string violations = (*seen)["seen"].dump();
    EXPECT_NE(violations.find("script-src-elem"), std::string::npos) << violations;
    EXPECT_NE(violations.find("connect-src"), std::string::npos) << violations;
  }
}

}  // namespace
