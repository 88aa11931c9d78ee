#include "internal/connector/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/connector/fileutil.h"
#include "internal/connector/publisher.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/version.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"
#include "tests/support/tempdir.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInvocationLog = "cmd-invocation.log";

// Until the simulated Windows tools are on PATH, a stand-in cmd.exe records how it was started:
// its working folder, then each argument in angle brackets, into a file in that folder.
class FakeCmdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string script = dir_.Join("cmd.exe");
    ASSERT_TRUE(WriteFile(script,
                          "#!/bin/sh\n"
                          "{ pwd; for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; } > " +
                              std::string(kInvocationLog) + ".tmp && mv " + kInvocationLog + ".tmp " +
                              kInvocationLog + "\n",
                          0755));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

 private:
  testsupport::TempDir dir_;
};

const auto* const kFakeCmd = ::testing::AddGlobalTestEnvironment(new FakeCmdEnvironment);

std::string ReleaseBytes() {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('A' + i % 26);
  return data;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    releaseFile = files.Join("release.exe");
    ASSERT_TRUE(WriteFile(releaseFile, ReleaseBytes(), 0644));
    digest = *Sha256Hex(ReleaseBytes());
    ASSERT_TRUE(cloud.Start());
    Offer("2026.07.03-164358");
    cfg.APIBase = cloud.BaseURL();
    cfg.InstallRoot = root.path();
    auto l = Logger::NewLogger(root.path());
    ASSERT_TRUE(l);
    logger = std::move(*l);
  }

  void Offer(const std::string& version, std::optional<std::string> sha = std::nullopt) {
    cloud.SetRelease(devcloud::OfferedRelease{.Version = version, .File = releaseFile, .SHA256 = sha});
  }
  std::string BinDir() const { return JoinPath(root.path(), "bin"); }
  std::string Bin(const std::string& name) const { return JoinPath(root.path(), "bin", name); }
  std::string LogText() { return ReadFile(logger->Path()).value_or(""); }
  // The fake cmd.exe's record: working folder, then the arguments.
  std::vector<std::string> Invocation() {
    auto text = ReadFile(Bin(kInvocationLog));
    if (!text) return {};
    auto lines = Split(*text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  testsupport::TempDir files;
  testsupport::TempDir root;
  std::string releaseFile;
  std::string digest;
  devcloud::Server cloud;
  AgentConfig cfg;
  std::unique_ptr<Logger> logger;
  DaemonState state;
};

TEST_F(UpdaterTest, TheRunningVersionIsCurrentAndOnlyAManualCheckSaysSo) {
  Offer(CurrentVersion());
  Updater updater(cfg, *logger, state);
  const std::string line = "[INFO] update check complete: already on latest version " + CurrentVersion() + "\n";

  auto manual = updater.CheckNow({}, true);
  ASSERT_TRUE(manual) << manual.error().message();
  EXPECT_EQ(*manual, "current");
  EXPECT_EQ(Count(LogText(), line), 1u);

  auto periodic = updater.CheckNow({}, false);
  ASSERT_TRUE(periodic) << periodic.error().message();
  EXPECT_EQ(*periodic, "current");
  EXPECT_EQ(Count(LogText(), line), 1u);

  EXPECT_TRUE(cloud.RequestsTo("/releases/elvoconnect.exe").empty());
  EXPECT_FALSE(FileExists(Bin(kStagedUpdateName)));
  const DaemonStatus s = state.Snapshot(cfg);
  EXPECT_FALSE(IsZeroTime(s.LastUpdateCheck));
  EXPECT_EQ(s.LastUpdateErr, "");
  EXPECT_FALSE(s.Events);
}

TEST_F(UpdaterTest, ADifferentVersionIsDownloadedVerifiedAndScheduled) {
  // The test build is "dev", which updates to whatever the cloud offers.
  ASSERT_EQ(CurrentVersion(), "dev");
  Updater updater(cfg, *logger, state);
  auto got = updater.CheckNow({}, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "scheduled");

  EXPECT_EQ(ReadFile(Bin(kStagedUpdateName)).value_or(""), ReleaseBytes());
  const std::string script = Bin(kUpdateScriptName);
  EXPECT_EQ(ReadFile(script).value_or(""),
            buildWindowsUpdateScript(Bin(kManagedBinaryName), Bin(kStagedUpdateName), Bin(kBackupBinaryName)));
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // cmd.exe /C start "" /B <script>, started in the bin folder.
  ASSERT_TRUE(testsupport::Eventually([&] { return !Invocation().empty(); }));
  EXPECT_EQ(Invocation(), (std::vector<std::string>{BinDir(), "</C>", "<start>", "<>", "</B>", "<" + script + ">"}));

  const DaemonStatus s = state.Snapshot(cfg);
  EXPECT_EQ(s.LastUpdateErr, "");
  ASSERT_TRUE(s.Events);
  ASSERT_EQ(s.Events->size(), 1u);
  EXPECT_EQ(s.Events->back().Level, "INFO");
  EXPECT_EQ(s.Events->back().Message, "update scheduled from dev to 2026.07.03-164358");
  const std::string log = LogText();
  EXPECT_NE(log.find("[INFO] downloaded staged update 2026.07.03-164358 to " + Bin(kStagedUpdateName) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] launching updater helper for version 2026.07.03-164358\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] update scheduled from dev to 2026.07.03-164358\n"), std::string::npos);
}

// A staged release left by a rolled-back swap is used again only when it is exactly the file
// offered now; anything else is downloaded afresh.
// Files left at the staged file's and the script's names (by an earlier build, or by a user who
// could write there then) are not written into: new files take their names, so neither owner nor
// access carries over, and a link there is replaced, not followed.
TEST_F(UpdaterTest, TheStagedFileAndTheScriptAreMadeAfresh) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  ASSERT_EQ(CurrentVersion(), "dev");
  const std::string outside = root.Join("outside.txt");
  ASSERT_TRUE(WriteFile(outside, "not ours", 0644));
  std::filesystem::create_directories(root.Join("bin"));
  ASSERT_TRUE(WriteFile(Bin(kStagedUpdateName), "old staged bytes", 0666));
  ASSERT_EQ(::chown(Bin(kStagedUpdateName).c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(outside, Bin(kUpdateScriptName));

  Updater updater(cfg, *logger, state);
  auto got = updater.CheckNow({}, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "scheduled");
  EXPECT_EQ(ReadFile(outside).value_or(""), "not ours");
  for (const std::string& name : {std::string(kStagedUpdateName), std::string(kUpdateScriptName)}) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(::lstat(Bin(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0022, 0u) << "writable by others";
  }
  EXPECT_EQ(ReadFile(Bin(kStagedUpdateName)).value_or(""), ReleaseBytes());
}

TEST_F(UpdaterTest, AStagedReleaseMatchingTheOfferIsNotDownloadedAgain) {
  const struct {
    const char* name;
    std::string staged;
    size_t downloads;
  } cases[] = {
      {"the offered file", ReleaseBytes(), 0},
      {"another file", "an older release", 1},
      {"a truncated copy", ReleaseBytes().substr(0, 100), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cloud.RequestsTo("/releases/elvoconnect.exe").size();
    ASSERT_TRUE(MkdirAll(BinDir(), 0755));
    ASSERT_TRUE(WriteFile(Bin(kStagedUpdateName), c.staged, 0644));
    Updater updater(cfg, *logger, state);
    auto got = updater.CheckNow({}, false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "scheduled");
    EXPECT_EQ(cloud.RequestsTo("/releases/elvoconnect.exe").size() - before, c.downloads);
    EXPECT_EQ(ReadFile(Bin(kStagedUpdateName)).value_or(""), ReleaseBytes());
  }
  EXPECT_EQ(Count(LogText(), "[INFO] reusing staged update 2026.07.03-164358 at " + Bin(kStagedUpdateName) + "\n"), 1u);
}

TEST_F(UpdaterTest, VersionsAreComparedByteForByte) {
  Offer(" " + CurrentVersion() + " ");
  Updater updater(cfg, *logger, state);
  auto got = updater.CheckNow({}, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "scheduled");
  EXPECT_EQ(LogText().find("already on latest version"), std::string::npos);
}

TEST_F(UpdaterTest, DigestComparison) {
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string advertised;
    bool matches;
    std::string wantExpected;  // the expected digest as the mismatch message shows it
  } cases[] = {
      {"upper case", upper, true, ""},
      {"surrounding spaces", "  " + digest + "\n", true, ""},
      {"empty never matches", "", false, ""},
      {"only spaces", " \t ", false, ""},
      {"another digest, normalised in the message", "  " + std::string(64, 'A') + " ", false, std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir caseRoot;
    cfg.InstallRoot = caseRoot.path();
    Offer("2.0", c.advertised);
    Updater updater(cfg, *logger, state);
    auto got = updater.CheckNow({}, false);
    const std::string bin = JoinPath(caseRoot.path(), "bin");
    if (c.matches) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "scheduled");
      continue;
    }
    ASSERT_FALSE(got);
    const std::string want = "release sha256 mismatch: expected " + c.wantExpected + " got " + digest;
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(state.Snapshot(cfg).LastUpdateErr, want);
    // The rejected file stays where it is and nothing is run.
    EXPECT_EQ(ReadFile(JoinPath(bin, kStagedUpdateName)).value_or(""), ReleaseBytes());
    EXPECT_FALSE(FileExists(JoinPath(bin, kUpdateScriptName)));
    EXPECT_FALSE(FileExists(JoinPath(bin, kInvocationLog)));
  }
}

// The publisher check before the swap. The reader stands in for the system's (WinVerifyTrust,
// proven under Wine); what is asserted here is what the updater does with each answer.
TEST_F(UpdaterTest, AReleaseNotSignedByTheBuildsPublisherIsDeletedAndNeverScheduled) {
  const std::string ours = "/O=ElvoDental Inc./CN=ElvoDental Inc.";
  const struct {
    const char* name;
    FileSignature found;
    std::string reason;
  } cases[] = {
      {"unsigned", {SignatureState::Unsigned, "No signature was present in the subject. (0x800b0100)", {}}, "unsigned"},
      {"changed after signing",
       {SignatureState::Invalid, "The digital signature of the object did not verify. (0x80096010)", {}},
       "signature invalid: The digital signature of the object did not verify. (0x80096010)"},
      {"another publisher", {SignatureState::Valid, "", {"Mallory Ltd", "Mallory Ltd"}},
       "signed by another publisher (/O=Mallory Ltd/CN=Mallory Ltd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonState fresh;
    std::vector<std::string> read;
    Updater updater(cfg, *logger, fresh, kUpdaterTimeout,
                    {ours, [&](const std::string& path) {
                       read.push_back(path);
                       return c.found;
                     }});
    auto got = updater.CheckNow({}, true);
    const std::string want = "update to 2026.07.03-164358 refused: " + c.reason;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    // The staged file was the one judged, and it is gone; no script was written or started.
    EXPECT_EQ(read, std::vector<std::string>{Bin(kStagedUpdateName)});
    EXPECT_FALSE(FileExists(Bin(kStagedUpdateName)));
    EXPECT_FALSE(FileExists(Bin(kUpdateScriptName)));
    EXPECT_FALSE(FileExists(Bin(kUpdateAttemptName)));
    EXPECT_TRUE(Invocation().empty());

    const DaemonStatus s = fresh.Snapshot(cfg);
    EXPECT_EQ(s.LastUpdateErr, want);
    ASSERT_TRUE(s.Events);
    ASSERT_EQ(s.Events->size(), 1u);
    EXPECT_EQ(s.Events->back().Level, "ERROR");
    EXPECT_EQ(s.Events->back().Message, want);
    EXPECT_NE(LogText().find("[ERROR] " + want + "\n"), std::string::npos);
  }
  // A second offer of the same file is downloaded afresh and judged again, never reused unjudged.
  EXPECT_EQ(cloud.RequestsTo("/releases/elvoconnect.exe").size(), std::size(cases));
}

TEST_F(UpdaterTest, WhetherTheReleaseWasCheckedForAPublisherIsLogged) {
  const FileSignature ours{SignatureState::Valid, "", {"ElvoDental Inc.", "ElvoDental Inc."}};
  const struct {
    const char* name;
    PublisherCheck check;
    std::string line;
  } cases[] = {
      {"signed by the build's publisher",
       {"/O=ElvoDental Inc./CN=ElvoDental Inc.", [&](const std::string&) { return ours; }},
       "[INFO] update to 2026.07.03-164358 is signed by /O=ElvoDental Inc./CN=ElvoDental Inc.\n"},
      {"no publisher fixed: the signature is not even read",
       {"", [](const std::string&) -> FileSignature { ADD_FAILURE() << "read without a publisher"; return {}; }},
       "[INFO] update to 2026.07.03-164358 was not checked for a publisher: this build fixes no publisher\n"},
      // The system's own reader: Authenticode exists only on Windows.
      {"this host cannot read signatures", {"/O=ElvoDental Inc./CN=ElvoDental Inc.", ReadFileSignature},
       "[INFO] update to 2026.07.03-164358 was not checked for a publisher: publisher signatures are checked on "
       "Windows only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveFile(Bin(kUpdateScriptName));
    Updater updater(cfg, *logger, state, kUpdaterTimeout, c.check);
    auto got = updater.CheckNow({}, false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "scheduled");
    EXPECT_TRUE(FileExists(Bin(kUpdateScriptName)));
    EXPECT_EQ(ReadFile(Bin(kStagedUpdateName)).value_or(""), ReleaseBytes());
    EXPECT_EQ(Count(LogText(), c.line), 1u) << LogText();
  }
}

// A build whose publisher cannot be read lets nothing through.
TEST_F(UpdaterTest, AMalformedPublisherRefusesEveryRelease) {
  Updater updater(cfg, *logger, state, kUpdaterTimeout,
                  {"ElvoDental Inc.", [](const std::string&) -> FileSignature {
                     return {SignatureState::Valid, "", {"ElvoDental Inc.", "ElvoDental Inc."}};
                   }});
  auto got = updater.CheckNow({}, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(
      "update to 2026.07.03-164358 refused: this build's publisher cannot be read: publisher \"ElvoDental Inc.\""))
      << got.error().message();
  EXPECT_FALSE(FileExists(Bin(kStagedUpdateName)));
  EXPECT_FALSE(FileExists(Bin(kUpdateScriptName)));
}

TEST_F(UpdaterTest, FailuresOfTheCheck) {
  const struct {
    const char* name;
    const char* path;
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {"version check status", "/api/version", 503, "  down for maintenance \n",
       "version check failed with status 503: down for maintenance"},
      {"version check empty body", "/api/version", 404, "", "version check failed with status 404: "},
      {"version check 300", "/api/version", 300, "x", "version check failed with status 300: x"},
      {"version body not JSON", "/api/version", 200, "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"version of the wrong type", "/api/version", 200, R"({"version":2,"path":"/r"})",
       "json: cannot unmarshal number into field version of type string"},
      {"blank version", "/api/version", 200, R"({"version":"  ","path":"/r","sha256":"x"})",
       "release metadata is missing version"},
      // The path is looked at before the version.
      {"blank path", "/api/version", 200, R"({"version":"","path":" \t "})", "release metadata is missing path"},
      {"missing path", "/api/version", 299, R"({"version":"9"})", "release metadata is missing path"},
      {"null metadata", "/api/version", 200, "null", "release metadata is missing path"},
      {"download status", "/releases/elvoconnect.exe", 404, "  no such release \n",
       "download failed with status 404: no such release"},
      {"download empty body", "/releases/elvoconnect.exe", 500, "", "download failed with status 500: "},
  };
  Updater updater(cfg, *logger, state);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.ClearFaults();
    cloud.SetFault(c.path, devcloud::Fault{.Status = c.status, .Body = c.body});
    auto got = updater.CheckNow({}, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(state.Snapshot(cfg).LastUpdateErr, c.want);
  }
  // A failed download status writes nothing.
  EXPECT_FALSE(FileExists(Bin(kStagedUpdateName)));
  EXPECT_FALSE(state.Snapshot(cfg).Events);
}

TEST_F(UpdaterTest, ReleasePathIsResolvedAgainstTheConfiguredBase) {
  std::mutex mu;
  std::string versionBody;
  testsupport::LoopbackServer srv;
  srv.server().Get("/prefix/api/version", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(versionBody, "application/json");
  });
  ASSERT_GT(srv.Start(), 0);
  const std::string s = srv.BaseURL();
  const struct {
    const char* name;
    std::string base;
    std::string path;
    std::string want;
  } cases[] = {
      {"root path keeps only scheme and host", s + "/prefix/", "/x/rel.exe", s + "/x/rel.exe"},
      {"relative path under a base ending in a slash", s + "/prefix/", "rel.exe", s + "/prefix/rel.exe"},
      {"relative path replaces the last segment", s + "/prefix", "rel.exe", s + "/rel.exe"},
      {"dot segments", s + "/prefix/", "../up/rel.exe", s + "/up/rel.exe"},
      {"absolute URL unchanged", s + "/prefix/", "  https://cdn.example/r/rel.exe?sig=a  ",
       "https://cdn.example/r/rel.exe?sig=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.APIBase = c.base;
    {
      std::lock_guard lock(mu);
      Json j = Json::object();
      j["version"] = "2.0";
      j["path"] = c.path;
      j["sha256"] = digest;
      versionBody = EncodeJSON(j);
    }
    Updater updater(cfg, *logger, state);
    auto offer = updater.fetchLatestRelease({});
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_EQ(offer->URL, c.want);
    EXPECT_EQ(offer->Release.Version, "2.0");
  }
}

TEST_F(UpdaterTest, TheDownloadComesFromTheResolvedURL) {
  cloud.SetRelease(devcloud::OfferedRelease{
      .Version = "3.0", .File = releaseFile, .Path = "../files/rel.exe", .ServePath = "/files/rel.exe"});
  cfg.APIBase = cloud.BaseURL() + "/v1/";
  // The API calls go below the base's path; the cloud serves them at its root.
  cloud.SetFault("/v1/api/version", devcloud::Fault{.RedirectTo = "/api/version"});
  Updater updater(cfg, *logger, state);
  auto got = updater.CheckNow({}, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "scheduled");
  EXPECT_EQ(cloud.RequestsTo("/files/rel.exe").size(), 1u);
}

TEST_F(UpdaterTest, ASlowDownloadRunsIntoTheTimeoutAndLeavesThePartialFile) {
  cloud.SetFault("/releases/elvoconnect.exe", devcloud::Fault{.DelayMs = 20000, .StallAfterBytes = 1000});
  Updater updater(cfg, *logger, state, 1000ms);
  auto got = updater.CheckNow({}, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::Timeout)) << got.error().message();
  EXPECT_EQ(state.Snapshot(cfg).LastUpdateErr, got.error().message());
  EXPECT_EQ(ReadFile(Bin(kStagedUpdateName)).value_or(""), ReleaseBytes().substr(0, 1000));
  EXPECT_FALSE(FileExists(Bin(kUpdateScriptName)));
}

TEST_F(UpdaterTest, StopCancelsADownloadInFlightAtOnce) {
  cloud.SetFault("/releases/elvoconnect.exe", devcloud::Fault{.DelayMs = 20000, .StallAfterBytes = 100});
  Updater updater(cfg, *logger, state);
  std::stop_source stop;
  Result<std::string> got = Fail("not run");
  std::thread worker([&] { got = updater.CheckNow(stop.get_token(), true); });
  ASSERT_TRUE(testsupport::Eventually([&] { return FileExists(Bin(kStagedUpdateName)); }));
  const auto stoppedAt = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);  // far below the stall of 20 s
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(state.Snapshot(cfg).LastUpdateErr, "request cancelled");
}

TEST_F(UpdaterTest, OneCheckAtATime) {
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> served{0};
  testsupport::LoopbackServer srv;
  srv.server().Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(150ms);  // long enough for a second caller to pile up
    --inFlight;
    ++served;
    res.set_content(R"({"version":"dev","path":"/r","sha256":"x"})", "application/json");
  });
  ASSERT_GT(srv.Start(), 0);
  cfg.APIBase = srv.BaseURL();
  Updater updater(cfg, *logger, state);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, manual = i % 2 == 0] { EXPECT_EQ(updater.CheckNow({}, manual).value_or(""), "current"); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(maxInFlight.load(), 1);
}

TEST_F(UpdaterTest, RunChecksOnlyAfterTheFirstIntervalAndLogsFailures) {
  Timing t = timing();
  t.updateInterval = 60ms;
  ScopedTiming scoped(t);
  cloud.SetFault("/api/version", devcloud::Fault{.Status = 500, .Body = "boom"});
  Updater updater(cfg, *logger, state);
  const auto started = std::chrono::steady_clock::now();
  std::jthread worker([&](std::stop_token stop) { updater.Run(stop); });
  ASSERT_TRUE(testsupport::Eventually([&] { return !cloud.RequestsTo("/api/version").empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);  // none at start
  ASSERT_TRUE(testsupport::Eventually([&] { return cloud.RequestsTo("/api/version").size() >= 2; }));
  worker.request_stop();
  worker.join();
  EXPECT_NE(LogText().find("[WARN] background update check failed: version check failed with status 500: boom\n"),
            std::string::npos);
  // A log line, not a journal event.
  EXPECT_FALSE(state.Snapshot(cfg).Events);
}

TEST_F(UpdaterTest, RunReturnsAtOnceWhenStoppedDuringItsWait) {
  Timing t = timing();
  t.updateInterval = std::chrono::hours(6);
  ScopedTiming scoped(t);
  Updater updater(cfg, *logger, state);
  { std::jthread worker([&](std::stop_token stop) { updater.Run(stop); }); }  // would hang for 6 h otherwise
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(UpdaterTest, ABinaryElsewhereKeepsItsBackupBesideItAndTheScriptInBin) {
  testsupport::TempDir other;
  cfg.BinaryPath = other.Join("elvoconnect.exe");
  const std::string staged = Bin(kStagedUpdateName);
  ASSERT_TRUE(MkdirAll(BinDir(), 0755));
  ASSERT_TRUE(ScheduleSelfUpdate(cfg, staged, "4.0", *logger));
  EXPECT_EQ(ReadFile(Bin(kUpdateScriptName)).value_or(""),
            buildWindowsUpdateScript(cfg.BinaryPath, staged, other.Join("elvoconnect-old.exe")));
  ASSERT_TRUE(testsupport::Eventually([&] { return !Invocation().empty(); }));
  EXPECT_EQ(Invocation().front(), BinDir());
  EXPECT_NE(LogText().find("[INFO] launching updater helper for version 4.0\n"), std::string::npos);

  // A blank binary path means the managed copy in bin.
  cfg.BinaryPath = "   ";
  ASSERT_TRUE(ScheduleSelfUpdate(cfg, staged, "4.0", *logger));
  EXPECT_EQ(ReadFile(Bin(kUpdateScriptName)).value_or(""),
            buildWindowsUpdateScript(Bin(kManagedBinaryName), staged, Bin(kBackupBinaryName)));
}

TEST_F(UpdaterTest, AScriptThatCannotBeWrittenOrStartedIsAnError) {
  // bin is a file, so the script cannot be written there.
  ASSERT_TRUE(WriteFile(BinDir(), "", 0644));
  auto st = ScheduleSelfUpdate(cfg, "/x/staged.exe", "5.0", *logger);
  ASSERT_FALSE(st);
  // The attempt record is the first file written beside the executable.
  EXPECT_NE(st.error().message().find(kUpdateAttemptName), std::string::npos) << st.error().message();
  EXPECT_EQ(LogText().find("launching updater helper"), std::string::npos);
}

// The records a failed swap leaves beside the executable become one ERROR event at the next start
// and are then removed; without a failure record nothing is reported (a swap under way or proven).
TEST_F(UpdaterTest, AFailedSwapIsReportedOnceByTheNextDaemon) {
  const struct {
    const char* name;
    std::optional<std::string> attempt;
    std::optional<std::string> failed;
    std::optional<std::string> event;
  } cases[] = {
      {"health check", R"({"version":"2026.12.16-120000","from":"dev"})", "health-check\r\n",
       "update to 2026.12.16-120000 failed its health check; rolled back to dev"},
      {"staged file gone", R"({"version":"9.9","from":"dev"})", "staged-missing\r\n",
       "update to 9.9 failed: the staged release vanished before the swap; still running dev"},
      {"swap given up", R"({"version":"9.9","from":"dev"})", "swap-failed\r\n",
       "update to 9.9 failed: the new program could not be put in place"},
      {"attempt record lost", std::nullopt, "health-check\r\n",
       "update to (unknown version) failed its health check; rolled back to dev"},
      {"swap under way or proven", R"({"version":"9.9","from":"dev"})", std::nullopt, std::nullopt},
  };
  ASSERT_TRUE(MkdirAll(BinDir(), 0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonState fresh;
    if (c.attempt) {
      ASSERT_TRUE(WriteFile(Bin(kUpdateAttemptName), *c.attempt, 0644));
    }
    if (c.failed) {
      ASSERT_TRUE(WriteFile(Bin(kUpdateFailedName), *c.failed, 0644));
    }
    ReportFailedUpdate(cfg, fresh, *logger);
    ReportFailedUpdate(cfg, fresh, *logger);  // a second start has nothing to add
    const auto events = fresh.Snapshot(cfg).Events.value_or(std::vector<RuntimeEvent>{});
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Level, "ERROR");
      EXPECT_EQ(events[0].Message, *c.event);
      EXPECT_NE(LogText().find("[ERROR] " + *c.event + "\n"), std::string::npos);
      EXPECT_FALSE(FileExists(Bin(kUpdateAttemptName)));
      EXPECT_FALSE(FileExists(Bin(kUpdateFailedName)));
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(FileExists(Bin(kUpdateAttemptName)));
    }
    (void)RemoveFile(Bin(kUpdateAttemptName));
  }
}

// A release that failed its proof or its swap costs the office one outage, not four a day: it is
// held for a day after each failure and never tried a third time, while another version is tried at
// once. The record lives beside the managed executable and so outlasts the daemon.
TEST_F(UpdaterTest, AFailedReleaseIsHeldForADayAndNeverTriedAThirdTime) {
  ASSERT_TRUE(MkdirAll(BinDir(), 0755));
  const std::string held = "2026.07.03-164358";  // what the cloud offers
  const TimePoint t0 = std::chrono::sys_days{std::chrono::year{2026} / 7 / 4} + 8h;
  auto fail = [&](const std::string& version, const std::string& reason, TimePoint at) {
    ASSERT_TRUE(WriteFile(Bin(kUpdateAttemptName), R"({"version":")" + version + R"(","from":"dev"})", 0644));
    ASSERT_TRUE(WriteFile(Bin(kUpdateFailedName), reason + "\r\n", 0644));
    DaemonState next;  // the daemon that runs after the failed update
    ReportFailedUpdate(cfg, next, *logger, at);
  };
  auto checkAt = [&](TimePoint) {
    Updater updater(cfg, *logger, state);
    auto got = updater.CheckNow({}, true);
    return got ? *got : "error: " + got.error().message();
  };

  fail(held, "health-check", t0);
  const struct {
    const char* name;
    std::string version;
    std::chrono::hours after;  // since the first failure
    std::optional<std::string> reason;
  } first[] = {
      {"at once", held, 0h, "update to " + held + " failed 1 time; held until 2026-07-05T08:00:00Z"},
      {"a moment before the day is over", held, 23h, "update to " + held + " failed 1 time; held until 2026-07-05T08:00:00Z"},
      {"a day later: tried again", held, 24h, std::nullopt},
      {"another version at once", "2026.07.04-090000", 0h, std::nullopt},
  };
  for (const auto& c : first) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateHeldReason(cfg, c.version, t0 + c.after), c.reason);
  }
  // The swap of the second try fails too: never again, however long after.
  fail(held, "swap-failed", t0 + 25h);
  for (const auto after : {25h, 49h, 24h * 365}) {
    EXPECT_EQ(UpdateHeldReason(cfg, held, t0 + after), "update to " + held + " failed 2 times; it is not tried again");
  }
  // A vanished staged file says nothing about the release: no hold for it.
  fail("2026.07.05-000000", "staged-missing", t0);
  EXPECT_EQ(UpdateHeldReason(cfg, "2026.07.05-000000", t0), std::nullopt);

  // The check itself: the held release is neither downloaded nor scheduled.
  const size_t before = cloud.RequestsTo("/releases/elvoconnect.exe").size();
  EXPECT_EQ(checkAt(Clock::now()), "held");
  EXPECT_EQ(cloud.RequestsTo("/releases/elvoconnect.exe").size(), before);
  EXPECT_NE(LogText().find("[INFO] update to " + held + " failed 2 times; it is not tried again\n"), std::string::npos);
  EXPECT_FALSE(FileExists(Bin(kUpdateScriptName)));
  // Another version offered meanwhile is tried at once.
  Offer("2026.07.06-000000");
  EXPECT_EQ(checkAt(Clock::now()), "scheduled");
  EXPECT_EQ(cloud.RequestsTo("/releases/elvoconnect.exe").size(), before + 1);
}

// The health marker holds the running version and lands beside the managed executable, only on an
// installed machine (where that folder exists).
TEST_F(UpdaterTest, TheHealthMarkerIsWrittenBesideTheManagedExecutable) {
  WriteUpdateHealthMarker(cfg, *logger);
  EXPECT_FALSE(FileExists(Bin(kUpdateHealthMarkerName))) << "no bin folder: not an installed daemon";
  ASSERT_TRUE(MkdirAll(BinDir(), 0755));
  WriteUpdateHealthMarker(cfg, *logger);
  EXPECT_EQ(ReadFile(Bin(kUpdateHealthMarkerName)).value_or(""), CurrentVersion() + "\n");

  testsupport::TempDir elsewhere;
  cfg.BinaryPath = elsewhere.Join("elvoconnect.exe");
  WriteUpdateHealthMarker(cfg, *logger);
  EXPECT_EQ(ReadFile(elsewhere.Join(kUpdateHealthMarkerName)).value_or(""), CurrentVersion() + "\n");
}

TEST(UpdateScriptTest, ExactBytes) {
  const std::string managed = R"(C:\ProgramData\ElvoDental Connect\bin\elvoconnect.exe)";
  const std::string staged = R"(C:\ProgramData\ElvoDental Connect\bin\elvoconnect-update.exe)";
  const std::string backup = R"(C:\ProgramData\ElvoDental Connect\bin\elvoconnect-old.exe)";
  const std::vector<std::string> want = {
      R"(@echo off)",
      R"(setlocal)",
      R"(%SystemRoot%\System32\sc.exe stop ElvoDentalConnect >nul 2>&1)",
      R"(set /a polls=0)",
      R"(:waitstop)",
      R"(%SystemRoot%\System32\sc.exe query ElvoDentalConnect | %SystemRoot%\System32\findstr.exe /L /C:"STOPPED" >nul)",
      R"(if not errorlevel 1 goto stopped)",
      R"(set /a polls+=1)",
      R"(if %polls% GEQ 60 goto stopped)",
      R"(%SystemRoot%\System32\ping.exe -n 2 127.0.0.1 >nul)",
      R"(goto waitstop)",
      R"(:stopped)",
      R"(if exist "%~dp0elvoconnect-old.exe" del /f /q "%~dp0elvoconnect-old.exe" >nul 2>&1)",
      R"(set /a swaps=0)",
      R"(:waitswap)",
      R"(if exist "%~dp0elvoconnect.exe" if not exist "%~dp0elvoconnect-old.exe" move /Y "%~dp0elvoconnect.exe" "%~dp0elvoconnect-old.exe" >nul 2>&1)",
      R"(copy /Y "%~dp0elvoconnect-update.exe" "%~dp0elvoconnect.exe" >nul 2>&1)",
      R"(if not errorlevel 1 goto swapped)",
      R"(if not exist "%~dp0elvoconnect-update.exe" goto stagedmissing)",
      R"(set /a swaps+=1)",
      R"(if %swaps% GEQ 30 goto swapfailed)",
      R"(%SystemRoot%\System32\ping.exe -n 2 127.0.0.1 >nul)",
      R"(goto waitswap)",
      R"(:stagedmissing)",
      R"(if not exist "%~dp0elvoconnect.exe" if exist "%~dp0elvoconnect-old.exe" move /Y "%~dp0elvoconnect-old.exe" "%~dp0elvoconnect.exe" >nul 2>&1)",
      R"(>"%~dp0update-failed" echo staged-missing)",
      R"(%SystemRoot%\System32\sc.exe start ElvoDentalConnect >nul 2>&1)",
      R"(set rc=1)",
      R"(goto end)",
      R"(:swapfailed)",
      R"(set /a polls=0)",
      R"(:swapback)",
      R"(if not exist "%~dp0elvoconnect-old.exe" goto swappedback)",
      R"(if exist "%~dp0elvoconnect.exe" del /f /q "%~dp0elvoconnect.exe" >nul 2>&1)",
      R"(move /Y "%~dp0elvoconnect-old.exe" "%~dp0elvoconnect.exe" >nul 2>&1)",
      R"(if not errorlevel 1 goto swappedback)",
      R"(set /a polls+=1)",
      R"(if %polls% GEQ 60 goto swappedback)",
      R"(%SystemRoot%\System32\ping.exe -n 2 127.0.0.1 >nul)",
      R"(goto swapback)",
      R"(:swappedback)",
      R"(>"%~dp0update-failed" echo swap-failed)",
      R"(%SystemRoot%\System32\sc.exe start ElvoDentalConnect >nul 2>&1)",
      R"(set rc=3)",
      R"(goto end)",
      R"(:swapped)",
      R"(if exist "%~dp0update-ok" del /f /q "%~dp0update-ok" >nul 2>&1)",
      R"(%SystemRoot%\System32\sc.exe start ElvoDentalConnect >nul 2>&1)",
      R"(set /a polls=0)",
      R"(:waitproof)",
      R"(if exist "%~dp0update-ok" goto proven)",
      R"(%SystemRoot%\System32\sc.exe query ElvoDentalConnect | %SystemRoot%\System32\findstr.exe /L /C:"STOPPED" >nul)",
      R"(if not errorlevel 1 %SystemRoot%\System32\sc.exe start ElvoDentalConnect >nul 2>&1)",
      R"(set /a polls+=1)",
      R"(if %polls% GEQ 60 goto rollback)",
      R"(%SystemRoot%\System32\ping.exe -n 2 127.0.0.1 >nul)",
      R"(goto waitproof)",
      R"(:proven)",
      R"(del /f /q "%~dp0elvoconnect-update.exe" >nul 2>&1)",
      R"(if exist "%~dp0update-attempt" del /f /q "%~dp0update-attempt" >nul 2>&1)",
      R"(set rc=0)",
      R"(goto end)",
      R"(:rollback)",
      R"(%SystemRoot%\System32\sc.exe stop ElvoDentalConnect >nul 2>&1)",
      R"(set /a polls=0)",
      R"(:rollbackstop)",
      R"(%SystemRoot%\System32\sc.exe query ElvoDentalConnect | %SystemRoot%\System32\findstr.exe /L /C:"STOPPED" >nul)",
      R"(if not errorlevel 1 goto restore)",
      R"(set /a polls+=1)",
      R"(if %polls% GEQ 60 goto restore)",
      R"(%SystemRoot%\System32\ping.exe -n 2 127.0.0.1 >nul)",
      R"(goto rollbackstop)",
      R"(:restore)",
      R"(set /a polls=0)",
      R"(:restoreswap)",
      R"(if not exist "%~dp0elvoconnect-old.exe" goto restored)",
      R"(move /Y "%~dp0elvoconnect-old.exe" "%~dp0elvoconnect.exe" >nul 2>&1)",
      R"(if not errorlevel 1 goto restored)",
      R"(set /a polls+=1)",
      R"(if %polls% GEQ 60 goto restored)",
      R"(%SystemRoot%\System32\ping.exe -n 2 127.0.0.1 >nul)",
      R"(goto restoreswap)",
      R"(:restored)",
      R"(>"%~dp0update-failed" echo health-check)",
      R"(%SystemRoot%\System32\sc.exe start ElvoDentalConnect >nul 2>&1)",
      R"(set rc=2)",
      R"(:end)",
      R"(del /f /q "%~f0" >nul 2>&1 & exit %rc%)",
  };
  EXPECT_EQ(buildWindowsUpdateScript(managed, staged, backup), Join(want, "\r\n"));
}

// Every tool the script runs is named by its full path in the system folder: run as SYSTEM with
// bin as its working folder, cmd would take a bare name from bin (or PATH) first.
TEST(UpdateScriptTest, EveryToolIsNamedByItsFullSystemPath) {
  const std::string script = buildWindowsUpdateScript(R"(C:\ProgramData\ElvoDental Connect\bin\elvoconnect.exe)",
                                                      R"(C:\ProgramData\ElvoDental Connect\bin\s.exe)",
                                                      R"(C:\ProgramData\ElvoDental Connect\bin\elvoconnect-old.exe)");
  const std::string prefix = R"(%SystemRoot%\System32\)";
  size_t named = 0;
  for (const std::string tool : {"sc", "ping", "findstr", "timeout", "taskkill", "net"}) {
    SCOPED_TRACE(tool);
    // Every word that names the tool, however written ("sc", "SC.EXE"), must follow the prefix.
    const std::string lower = ToLowerASCII(script);
    for (size_t at = lower.find(tool); at != std::string::npos; at = lower.find(tool, at + 1)) {
      const size_t end = at + tool.size();
      const bool wordStart = at == 0 || std::string_view(" \t\n(|&\\").find(lower[at - 1]) != std::string::npos;
      const bool wordEnd = end == lower.size() || lower[end] == ' ' || lower.compare(end, 4, ".exe") == 0;
      if (!wordStart || !wordEnd) continue;  // part of another word (a path, "stopped")
      ++named;
      EXPECT_TRUE(at >= prefix.size() && EqualFoldASCII(script.substr(at - prefix.size(), prefix.size()), prefix))
          << "bare " << tool << " at: " << script.substr(at < 20 ? 0 : at - 20, 60);
    }
  }
  // Ten runs of sc.exe, three of findstr.exe and six pauses with ping.exe: none was missed.
  EXPECT_EQ(named, 19u);
}

TEST(UpdateScriptTest, PercentSignsInPathsStayLiteral) {
  const std::string script = buildWindowsUpdateScript(R"(C:\100%\bin\elvoconnect.exe)", R"(C:\a\s.exe)",
                                                      R"(C:\100%\bin\elvoconnect-old.exe)");
  // The staged release lies in the script's own folder, and is named through it.
  EXPECT_NE(script.find(R"(copy /Y "%~dp0s.exe" "C:\100%%\bin\elvoconnect.exe" >nul 2>&1)"), std::string::npos);
  EXPECT_NE(script.find(R"(if exist "C:\100%%\bin\update-ok" goto proven)"), std::string::npos);
  EXPECT_NE(script.find(R"(>"C:\100%%\bin\update-failed" echo health-check)"), std::string::npos);
  EXPECT_EQ(script.find(R"(C:\100%\)"), std::string::npos);
  // The script's own reference is not a path of ours and stays as it is.
  EXPECT_NE(script.find("del /f /q \"%~f0\" >nul 2>&1 & exit %rc%"), std::string::npos);
}

// cmd reads the script in the OEM code page, which cannot spell every install root: the script
// names what lies in its own folder through %~dp0, so its bytes are ASCII whatever the root holds;
// a path elsewhere that only UTF-8 can spell is refused rather than written wrong.
TEST(UpdateScriptTest, ANonASCIIInstallRootIsNamedThroughTheScriptsOwnFolder) {
  const std::string bin = "C:\\ProgramData\\Zahn\xC3\xA4rzte M\xC3\xBCller\\ElvoDental Connect\\bin\\";
  const std::string script =
      buildWindowsUpdateScript(bin + "elvoconnect.exe", bin + "elvoconnect-update.exe", bin + "elvoconnect-old.exe");
  for (char c : script) {
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "a byte the OEM code page reads otherwise";
  }
  EXPECT_NE(script.find(R"(copy /Y "%~dp0elvoconnect-update.exe" "%~dp0elvoconnect.exe" >nul 2>&1)"), std::string::npos);

  testsupport::TempDir dir;
  const std::string file = dir.Join("apply-update.cmd");
  const std::string elsewhere = "C:\\Zahn\xC3\xA4rzte\\elvoconnect.exe";
  auto refused = writeUpdateScript(file, elsewhere, bin + "elvoconnect-update.exe", "C:\\Zahn\xC3\xA4rzte\\old.exe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "update script cannot name " + elsewhere +
                                           ": the command interpreter would read it in the system's code page");
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(writeUpdateScript(file, "C:\\Elvo\\elvoconnect.exe", bin + "elvoconnect-update.exe", "C:\\Elvo\\old.exe"))
      << "an ASCII path elsewhere is written out";
}

TEST(UpdateScriptTest, PathsThatWouldBreakOutOfTheirQuotesAreRefused) {
  testsupport::TempDir dir;
  const std::string script = dir.Join("apply-update.cmd");
  for (const std::string bad : {"C:\\x\" & calc & \".exe", "C:\\x\r\ncalc.exe", "C:\\x\ncalc.exe"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(writeUpdateScript(script, bad, "C:\\s.exe", "C:\\b.exe"));
    EXPECT_FALSE(writeUpdateScript(script, "C:\\m.exe", bad, "C:\\b.exe"));
    EXPECT_FALSE(FileExists(script));
  }
  EXPECT_TRUE(writeUpdateScript(script, "C:\\m.exe", "C:\\s.exe", "C:\\b.exe"));
}

}  // namespace
}  // namespace connector
