// The install orchestrator up to the customer-key check: port choice, the checks that stop an
// install before anything is touched, and the shape of its events. Complete installs are in
// e2e_install_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/install.h"
#include "internal/connector/timeutil.h"
#include "internal/connector/timing.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/tempdir.h"
#include "tools/devcloud/devcloud_server.h"

namespace fs = std::filesystem;
using namespace connector;
using testsupport::Ev;

namespace {

// Creates the parent folders first so a nested path can be written. The stream is a temporary, so
// it is closed and flushed before the function returns. A file that cannot be opened is skipped
// without any error.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every line of every install log under the root.
std::string installLogs(const std::string& root) {
  // Returns an empty string when the install root has no logs folder, or when a file stands at
  // that name.
  std::string text;
  if (!fs::is_directory(root + "/logs")) return text;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root + "/logs")) names.push_back(e.path().string());
  // Sorting fixes the order in which the logs are joined, so a later find() is repeatable from run
  // to run. A file that cannot be read adds nothing.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) text += ReadFile(n).value_or("");
  return text;
}

// Counts overlapping matches, because each search restarts one character past the last hit; for
// example, "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ChooseInstallPort, Rules) {
  const std::string neither = "EHR API was not detected on port 30223 or 30222";
  const std::string onlyLocal =
      "only the fragile local EHR API on port 30222 is available; install the EHR API service or allow local API "
      "fallback";
  // Each row gives what the preflight saw and the allow flag, then either the port expected or the
  // exact error expected.
  const struct {
    bool stable, local, allow;
    int port;  // 0: the error below
    std::string error;
  } cases[] = {
      // The stable API wins whatever the flag says.
      {true, false, false, 30223, ""},
      {true, true, false, 30223, ""},
      {true, true, true, 30223, ""},
      // Only the local API: taken only when allowed.
      {false, true, true, 30222, ""},
      {false, true, false, 0, onlyLocal},
      // Nothing listens.
      {false, false, false, 0, neither},
      {false, false, true, 0, neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stable=" << c.stable << " local=" << c.local << " allow=" << c.allow);
    // Only the two listening flags are set. ChooseInstallPort gets its answer from those flags and
    // the allow flag alone.
    PreflightReport r;
    r.StableAPIListening = c.stable;
    r.LocalAPIListening = c.local;
    auto port = ChooseInstallPort(c.allow, r);
    if (c.port != 0) {
      ASSERT_TRUE(port) << port.error().message();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().message(), c.error);
    }
  }
}

TEST(InstallResultJSON, KeysInOrderAndNoActivationToken) {
  InstallResult r{"Smile <&> Dental", "CK-123456", "3456", true, false, "act-secret-token"};
  EXPECT_EQ(EncodeJSON(ToJson(r)),
            "{\"practiceName\":\"Smile \\u003c\\u0026\\u003e Dental\",\"customerKey\":\"CK-123456\","
            "\"customerKeyLast4\":\"3456\",\"needsPaste\":true,\"unprovisioned\":false}");
}

class InstallStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shortens the install's pauses and polls so that the failing runs below end quickly.
    Timing t = timing();
    t.servicePause = std::chrono::milliseconds(10);
    t.apiServicePortWait = std::chrono::milliseconds(200);
    t.portPollInterval = std::chrono::milliseconds(50);
    // Kept in an optional so it can be built here. It is declared first, so it is destroyed last,
    // after the cloud server and the temp folders.
    scoped.emplace(t);
    devcloud::Scenario sc;
    sc.Seed = 7;
    devcloud::SetupCode code;
    // The only setup code this cloud knows. Any other code fails at resolve with a 404.
    code.Code = "ELVO-UNIT-00000001";
    code.PracticeName = "Unit Dental";
    sc.Codes.push_back(code);
    cloud = std::make_unique<devcloud::Server>(sc);
    // An ASSERT in SetUp ends the test before its body runs, so no test runs against a server that
    // did not start.
    ASSERT_TRUE(cloud->Start());
    options.Code = "ELVO-UNIT-00000001";
    options.APIBase = cloud->BaseURL();
    options.InstallRoot = dir.Join("ProgramData/ElvoDental Connect");
    options.CloudflaredURL = cloud->BaseURL() + "/cloudflared/cloudflared-windows-amd64.exe";
    options.CloudflaredSHA256 = std::string(64, '0');
    options.RepairAPIService = true;
  }
  // Every event the install reports goes to the recorder, which later checks compare with Ev(...)
  // values.
  Result<InstallResult> run() { return InstallConnector(options, progress.Func()); }

  std::optional<ScopedTiming> scoped;
  testsupport::TempDir dir;
  std::unique_ptr<devcloud::Server> cloud;
  testsupport::EHRMachine m;
  testsupport::ProgressRecorder progress;
  InstallOptions options;
};

// The blocks run in order, and each one leaves the options and folders as the next block expects
// them.
TEST_F(InstallStart, RefusedBeforeAnythingIsWritten) {
  {
    SCOPED_TRACE("empty code");
    options.Code = "";
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "setup code is required");
    // The empty code is refused before the install root is even created.
    EXPECT_FALSE(fs::exists(options.InstallRoot));
  }
  {
    SCOPED_TRACE("no install root, or a relative one (it would land in the working folder)");
    options.Code = "ELVO-UNIT-00000001";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    for (const auto& [rootText, want] : {std::pair<std::string, std::string>{"", "install root is required"},
                                         {"ProgramData/ElvoDental Connect", "install root must be an absolute path"},
                                         {"./x", "install root must be an absolute path"}}) {
      SCOPED_TRACE(rootText);
      options.InstallRoot = rootText;
      auto got = run();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), want);
    }
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "something was created in the working folder";
    EXPECT_TRUE(progress.events.empty());
    // Puts back an absolute root for the blocks that follow.
    options.InstallRoot = dir.Join("ProgramData/ElvoDental Connect");
  }
  {
    SCOPED_TRACE("the install root cannot be created");
    options.Code = "ELVO-UNIT-00000001";
    // A file stands where a parent of the install root must go, so creating the folder fails with
    // "not a directory".
    writeFile(dir.Join("ProgramData"), "a file in the way");
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "mkdir " + dir.Join("ProgramData") + ": not a directory");
  }
  {
    SCOPED_TRACE("the run log cannot be opened");
    // Clears the obstacle, so this time the root and logs folder can be made and the failure moves
    // on to the run log.
    fs::remove(dir.Join("ProgramData"));
    // A folder stands at the run log's name (its time stamp, to the second), whichever second of
    // the next minute the install opens it in.
    const auto now = Clock::now();
    // One folder is made for each of the next 60 seconds. For example, starting at 12:00:05 this
    // covers 12:00:05 through 12:01:04, so the log name is taken whichever second the install
    // opens it in, as long as it opens it within that minute.
    for (int s = 0; s < 60; ++s) {
      fs::create_directories(options.InstallRoot + "/logs/elvodental-connect-" +
                             FormatCompactUTC(now + std::chrono::seconds(s)) + ".log");
    }
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("open " + options.InstallRoot + "/logs/elvodental-connect-"))
        << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(".log: is a directory")) << got.error().message();
  }
  // Across all four refusals, no progress event was reported and the cloud got no request.
  EXPECT_TRUE(progress.events.empty());
  EXPECT_TRUE(cloud->Requests().empty());
}

// Someone else's things at our folder names are kept, out of the way, and the run log says so
// right after its first line.
TEST_F(InstallStart, WhatStandsInTheWayOfTheInstallFoldersIsMovedAsideAndLogged) {
  // A plain file at the logs folder's name and a link at bin's name: the two kinds of obstacle the
  // log lines below name.
  writeFile(options.InstallRoot + "/logs", "someone's file");
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_directory_symlink(dir.Join("elsewhere"), options.InstallRoot + "/bin");
  auto got = run();
  // m listens on no port, so the run stops at the preflight after the folders have been made.
  ASSERT_FALSE(got);  // no EHR on this machine: the preflight stops it
  EXPECT_EQ(progress.events.back(), Ev("preflight", "error", got.error().message(), 5));

  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(options.InstallRoot)) {
    // Only entries whose names contain ".moved-" are counted as moved aside. After sorting, the
    // test expects bin's entry first.
    if (e.path().filename().string().find(".moved-") != std::string::npos) aside.push_back(e.path().string());
  }
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_TRUE(fs::is_symlink(aside[0]));
  EXPECT_EQ(ReadFile(aside[1]).value_or(""), "someone's file");
  // The link's target stays empty, so the install replaced the link rather than writing through
  // it.
  EXPECT_TRUE(fs::is_empty(dir.Join("elsewhere"))) << "nothing was written through the link";

  const std::string log = installLogs(options.InstallRoot);
  const std::string start = "[INFO] starting ElvoDental Connect install\n";
  const std::string binLine = "[INFO] install folder " + options.InstallRoot +
                              "/bin was not safe to use (it is a link or junction); moved it aside to " + aside[0] +
                              " and created it afresh\n";
  const std::string logsLine = "[INFO] install folder " + options.InstallRoot +
                               "/logs was not safe to use (it is not a folder); moved it aside to " + aside[1] +
                               " and created it afresh\n";
  ASSERT_NE(log.find(start), std::string::npos) << log;
  EXPECT_EQ(log.find(binLine), log.find(start) + 21 + start.size()) << log;
  EXPECT_EQ(log.find(logsLine), log.find(binLine) + binLine.size() + 21) << log;
}

TEST_F(InstallStart, NoEHRAPIStopsAtThePreflight) {
  const std::string onlyLocal =
      "only the fragile local EHR API on port 30222 is available; install the EHR API service or allow local API "
      "fallback";
  const struct {
    const char* name;
    // Field comments give the preflight input. reachesResolve marks the cases whose preflight
    // passes.
    bool local;   // something listens on 30222
    bool allow;   // AllowLocalAPIFallback
    bool repair;  // RepairAPIService
    std::string error;
    bool reachesResolve;
  } cases[] = {
      {"neither port, the repair fails", false, false, true, "EHR API was not detected on port 30223 or 30222", false},
      {"neither port, no repair", false, true, false, "EHR API was not detected on port 30223 or 30222", false},
      {"only the local API, not allowed", true, false, true, onlyLocal, false},
      {"only the local API, allowed, no repair", true, true, false, "", true},
      {"only the local API, allowed, repair tried first", true, true, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and a fresh machine for each case, so logs, listeners and services never
    // carry over between cases.
    testsupport::TempDir caseDir;
    testsupport::EHRMachine machine;
    if (c.local) machine.Listen(kLocalAPIPort);
    options.InstallRoot = caseDir.Join("root");
    options.AllowLocalAPIFallback = c.allow;
    options.RepairAPIService = c.repair;
    // A code the cloud does not know: an install that passes the preflight stops at resolve.
    options.Code = "ELVO-NONE-00000000";
    // The fixture's recorder is shared across cases, so it is emptied before each case.
    progress.events.clear();

    auto got = run();
    ASSERT_FALSE(got);
    // Percentages in order: 2 while preflight runs, 5 when it ends, 7 when resolve starts and 13
    // when resolve fails.
    std::vector<ProgressEvent> want = {Ev("preflight", "running", "Getting ready\u2026", 2)};
    if (c.reachesResolve) {
      EXPECT_EQ(got.error().message(), "resolve failed with status 404: setup code not found");
      want.push_back(Ev("preflight", "done", "Getting ready\u2026", 5));
      want.push_back(Ev("resolve", "running", "Verifying setup code\u2026", 7));
      want.push_back(Ev("resolve", "error", got.error().message(), 13));
    } else {
      EXPECT_EQ(got.error().message(), c.error);
      want.push_back(Ev("preflight", "error", c.error, 5));
    }
    EXPECT_EQ(progress.events, want);

    const std::string log = installLogs(options.InstallRoot);
    EXPECT_EQ(count(log, "[INFO] starting ElvoDental Connect install\n"), 1u);
    // When the repair is tried, the run's only [ERROR] line is the repair's failure, even in the
    // cases that go on to resolve.
    EXPECT_EQ(count(log, "[INFO] stable EHR API service is not ready; attempting repair\n"), c.repair ? 1u : 0u);
    EXPECT_EQ(count(log, "[ERROR] EHR API service repair failed: "), c.repair ? 1u : 0u) << log;
    EXPECT_EQ(count(log, "[ERROR]"), c.repair ? 1u : 0u) << log;
    // With a repair: the first preflight, the repair's own look, and the second preflight.
    EXPECT_EQ(count(log, "checkpoint 1/5 - "), c.repair ? 3u : 1u) << log;
    EXPECT_EQ(count(log, "[INFO] continuing with local EHR API on port 30222 because local API fallback was allowed\n"),
              c.reachesResolve ? 1u : 0u);
    EXPECT_EQ(count(log, "rolling back"), 0u);
    // Made with the other install folders before the run log, and nothing put into it.
    EXPECT_TRUE(fs::is_empty(options.InstallRoot + "/bin"));
    EXPECT_TRUE(machine.sim.Services().empty());
  }
}

TEST_F(InstallStart, StableAPIIsUsedWhateverTheFlagSays) {
  // Both APIs listen and the fallback is allowed, so the stable port's win is visible in the log.
  m.Listen(kStableAPIPort);
  m.Listen(kLocalAPIPort);
  options.AllowLocalAPIFallback = true;
  // The customer-key failure stops the run at 18%, after the port has been chosen but before
  // anything is installed.
  cloud->SetFault("/api/opendental/customer-key", devcloud::Fault{.Status = 500, .Body = "{\"error\":\"key store down\"}"});
  auto got = run();
  ASSERT_FALSE(got);
  ASSERT_FALSE(progress.events.empty());
  EXPECT_EQ(progress.events.back(), Ev("customer_key_check", "error", got.error().message(), 18));
  const std::string log = installLogs(options.InstallRoot);
  const size_t resolved = log.find("[INFO] resolved setup for practice: Unit Dental\n");
  ASSERT_NE(resolved, std::string::npos) << log;
  // The search starts after the resolve line, so it matches only a detection logged after resolve.
  EXPECT_NE(log.find("[INFO] detected EHR on localhost:30223\n", resolved), std::string::npos) << log;
  EXPECT_EQ(log.find("attempting repair"), std::string::npos);
  EXPECT_EQ(log.find("continuing with local EHR API"), std::string::npos);
  EXPECT_EQ(log.find("running command: "), std::string::npos) << "nothing was changed on the machine";
}

TEST_F(InstallStart, ExceptionFromTheCallbackEndsTheStepUnderWay) {
  m.Listen(kStableAPIPort);
  // Records each event first, then throws only on resolve's "running" event. The error event the
  // install sends afterwards is recorded normally.
  auto throwing = [this](const ProgressEvent& e) {
    progress.events.push_back(e);
    if (e.Step == "resolve" && e.Status == "running") throw std::runtime_error("window went away");
  };
  auto got = InstallConnector(options, throwing);
  ASSERT_FALSE(got);
  // The exception's text comes back wrapped in the install's own prefix, and the same text ends
  // the resolve step at 13%.
  EXPECT_EQ(got.error().message(), "install failed unexpectedly: window went away");
  EXPECT_EQ(progress.events.back(), Ev("resolve", "error", "install failed unexpectedly: window went away", 13));
  // The callback threw before resolve sent anything, so the cloud never saw a resolve request.
  EXPECT_TRUE(cloud->RequestsTo("/api/resolve").empty());
}

}  // namespace
