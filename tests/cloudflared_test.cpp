// The tunnel client: download and verification against a loopback HTTP server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/service_security.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace fs = std::filesystem;
using namespace connector;

namespace {

std::string readFile(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<unreadable>";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // Big enough to arrive in several chunks.
    for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + (i * 7) % 26);
    digest = *Sha256Hex(body);
    auto& svr = server.server();
    svr.Get("/cloudflared.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    svr.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/cloudflared.exe"); });
    svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
    });
    // Promises the whole body, sends half of it, then drops the connection.
    svr.Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body.size() / 2) return false;
                                 sink.write(body.data() + offset, body.size() / 2);
                                 return true;
                               });
    });
    ASSERT_GT(server.Start(), 0);
    dest = dir.Join("root/bin/cloudflared.exe");
    tmp = dest + ".tmp";
  }

  std::string url(const std::string& path) { return server.BaseURL() + path; }

  // The server is declared last so that it stops before the body its handlers send goes away.
  std::string body, digest, dest, tmp;
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  testsupport::LoopbackServer server;
};

TEST_F(Download, VerifiedFileReplacesTheExecutable) {
  const struct {
    const char* name;
    std::string path;
    bool oldExe;
    bool upperDigest;
  } cases[] = {
      {"fresh install: the bin folder is created", "/cloudflared.exe", false, false},
      {"a redirect is followed", "/redirect", false, false},
      {"an older executable is replaced", "/cloudflared.exe", true, false},
      {"an upper-case digest matches", "/cloudflared.exe", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.Join("root"));
    if (c.oldExe) {
      fs::create_directories(fs::path(dest).parent_path());
      std::ofstream(dest) << "old";
    }
    testsupport::LogCapture caseLog;
    auto st = DownloadCloudflared(url(c.path), dest, c.upperDigest ? upper(digest) : digest, caseLog.logger());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(readFile(dest), body);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(caseLog.Messages("INFO"), std::vector<std::string>{"cloudflared sha256: " + digest});
  }
}

TEST_F(Download, FailuresLeaveTheOldExecutable) {
  const struct {
    const char* name;
    std::string path;
    std::string expected;
    std::string want;  // whole message, or a prefix ending in "*"
    bool tmpLeft;
  } cases[] = {
      {"not found: nothing written", "/missing", "ignored", "cloudflared download failed with status 404", false},
      {"wrong digest", "/cloudflared.exe", std::string(64, '0'),
       "cloudflared sha256 mismatch: expected " + std::string(64, '0') + " got <digest>", true},
      {"an empty digest never matches", "/cloudflared.exe", "", "cloudflared sha256 mismatch: expected  got <digest>",
       true},
      {"the server drops the connection half-way: the transport's error", "/broken", "<digest>",
       "transfer closed with *", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.Join("root"));
    fs::create_directories(fs::path(dest).parent_path());
    std::ofstream(dest) << "old";
    const std::string expected = c.expected == "<digest>" ? digest : c.expected;
    auto st = DownloadCloudflared(url(c.path), dest, expected, log.logger());
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (auto at = want.find("<digest>"); at != std::string::npos) want.replace(at, 8, digest);
    if (want.back() == '*') {
      EXPECT_EQ(st.error().message().rfind(want.substr(0, want.size() - 1), 0), 0u) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), want);
    }
    EXPECT_EQ(readFile(dest), "old") << "the previous executable must stay";
    EXPECT_EQ(fs::exists(tmp), c.tmpLeft);
  }
  EXPECT_TRUE(log.Messages("INFO").empty()) << "no digest line for a rejected file";
}

TEST_F(Download, RenameIsRetriedUntilTheTargetIsReleased) {
  // On this host a non-empty folder at the destination makes the rename fail, like a locked file
  // on Windows; it goes away while the download is retrying.
  Timing t = timing();
  t.renameRetryUnit = std::chrono::milliseconds(40);
  ScopedTiming scoped(t);
  fs::create_directories(dest + "/busy");
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove_all(dest);
  });
  auto st = DownloadCloudflared(url("/cloudflared.exe"), dest, digest, log.logger());
  release.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(dest), body);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(Download, RenameGivesUpAfterFiveAttempts) {
  Timing t = timing();
  t.renameRetryUnit = std::chrono::milliseconds(20);
  ScopedTiming scoped(t);
  fs::create_directories(dest + "/busy");
  const auto start = std::chrono::steady_clock::now();
  auto st = DownloadCloudflared(url("/cloudflared.exe"), dest, digest, log.logger());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + tmp + " " + dest + ": is a directory");
  // Waits of 1+2+3+4+5 units: five attempts, the last wait after the fifth failure too.
  EXPECT_GE(took, 15 * t.renameRetryUnit);
  EXPECT_TRUE(fs::is_directory(dest + "/busy"));
  EXPECT_EQ(readFile(tmp), body) << "the verified download stays for the next attempt";
}

}  // namespace

// ---- the service, against winsim ------------------------------------------------------------------

class TunnelService : public ::testing::Test {
 protected:
  void SetUp() override {
    Timing t = timing();
    t.servicePause = std::chrono::milliseconds(30);
    scoped.emplace(t);
    exe = dir.Join("root/bin/cloudflared.exe");
    testsupport::WinSim::InstallToolCopy(exe);
  }
  // Every line of every log so far, for the secret check.
  void expectNoToken() {
    EXPECT_EQ(log.Text().find(kToken), std::string::npos) << "the tunnel token reached the log";
  }

  static constexpr const char* kToken = "eyJhIjoiOTk5IiwidCI6InR1bm5lbCIsInMiOiJzZWNyZXQifQ==";
  std::optional<ScopedTiming> scoped;
  testsupport::TempDir dir;
  testsupport::WinSim sim;
  testsupport::LogCapture log;
  std::string exe;
};

TEST_F(TunnelService, InstallStartStopRestartUninstall) {
  EXPECT_FALSE(IsCloudflaredRunning()) << "missing service";

  ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
  EXPECT_EQ(log.Messages("INFO").front(), "running command: " + exe + " service install [REDACTED_TUNNEL_TOKEN]");
  ASSERT_TRUE(sim.Service("cloudflared"));
  EXPECT_FALSE(IsCloudflaredRunning()) << "installed but stopped";

  ASSERT_TRUE(StartCloudflaredService(log.logger()));
  EXPECT_TRUE(IsCloudflaredRunning());
  EXPECT_GT(sim.ServicePid("cloudflared"), 0);

  // Starting it again is fine.
  testsupport::LogCapture again;
  ASSERT_TRUE(StartCloudflaredService(again.logger()));
  const auto lines = again.Messages("INFO");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "running command: sc.exe start cloudflared");
  EXPECT_EQ(lines.back(), "cloudflared service is already running");

  const int before = sim.ServicePid("cloudflared");
  ASSERT_TRUE(RestartCloudflaredService(log.logger()));
  EXPECT_TRUE(IsCloudflaredRunning());
  EXPECT_NE(sim.ServicePid("cloudflared"), before) << "a restart runs a new process";

  const auto start = std::chrono::steady_clock::now();
  StopCloudflaredService(log.logger());
  EXPECT_GE(std::chrono::steady_clock::now() - start, timing().servicePause);
  EXPECT_FALSE(IsCloudflaredRunning());

  UninstallCloudflaredService(log.logger(), exe);
  EXPECT_FALSE(sim.Service("cloudflared"));
  EXPECT_TRUE(fs::exists(exe)) << "the executable itself stays";
  expectNoToken();
}

// The tunnel client registers an event-log source with its service and refuses to register again
// (removing the service it just created) while a source of an earlier registration is still there.
// The simulated tool imitates that refusal. The leftover of a service that is gone is removed
// before registering; the source of a service that exists is not touched.
TEST_F(TunnelService, ALeftoverEventSourceOfAVanishedServiceIsRemovedBeforeRegistering) {
  auto sourcePresent = [&] {
    auto q = sim.Run("reg.exe", {"query", kTunnelEventSourceKey});
    return q && q->Succeeded();
  };
  ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
  ASSERT_TRUE(sourcePresent()) << "registering adds the source";
  // Removed behind the tunnel client's back: the source stays.
  ASSERT_TRUE(sim.Sc({"delete", "cloudflared"}));
  ASSERT_FALSE(sim.Service("cloudflared"));
  ASSERT_TRUE(sourcePresent());

  // What every reinstall ran into.
  testsupport::LogCapture refused;
  EXPECT_FALSE(InstallCloudflaredService(refused.logger(), exe, kToken));
  EXPECT_FALSE(sim.Service("cloudflared")) << "the tool removes the service it created";

  RemoveLeftoverTunnelEventSource(log.logger());
  EXPECT_FALSE(sourcePresent());
  ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
  EXPECT_TRUE(sim.Service("cloudflared"));
  EXPECT_TRUE(sourcePresent());

  // A registered service keeps its source.
  RemoveLeftoverTunnelEventSource(log.logger());
  EXPECT_TRUE(sourcePresent());
  EXPECT_TRUE(sim.Service("cloudflared"));
  expectNoToken();
}

// The tunnel client drains its connections before it ends: a restart starts it again only once it
// has stopped, rather than taking "already running" for a start and leaving it stopped.
TEST_F(TunnelService, RestartWaitsForASlowStop) {
  Timing t = timing();
  t.servicePollInterval = std::chrono::milliseconds(20);
  ScopedTiming polls(t);
  ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
  ASSERT_TRUE(StartCloudflaredService(log.logger()));
  const int before = sim.ServicePid("cloudflared");
  ASSERT_GT(before, 0);
  sim.HoldStop("cloudflared");

  std::atomic<bool> done{false};
  Status result;
  std::thread restarting([&] {
    result = RestartCloudflaredService(log.logger());
    done = true;
  });
  EXPECT_TRUE(testsupport::Eventually([&] {
    return log.Text().find("[INFO] waiting for cloudflared service to stop (state STOP_PENDING)") != std::string::npos;
  })) << log.Text();
  EXPECT_FALSE(done);
  sim.ReleaseStop("cloudflared");
  restarting.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(IsCloudflaredRunning());
  const int after = sim.ServicePid("cloudflared");
  EXPECT_NE(after, before);
  EXPECT_FALSE(testsupport::ProcessAlive(before));
  EXPECT_EQ(log.Text().find("already running"), std::string::npos) << log.Text();
  expectNoToken();
}

// A registration the Services window holds open stays marked for deletion after the removal; a new
// "service install" would be refused, so the removal says what keeps it.
TEST_F(TunnelService, RemovalThatLingersIsReported) {
  Timing t = timing();
  t.servicePollInterval = std::chrono::milliseconds(20);
  t.serviceDeleteWait = std::chrono::milliseconds(200);
  ScopedTiming shortWait(t);
  ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
  sim.HoldServiceOpen("cloudflared");
  auto st = RemoveCloudflaredService(log.logger(), exe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), ServiceMarkedForDeletionError("cloudflared").message());
  EXPECT_EQ(st.error().message().rfind("cloudflared service is marked for deletion but still registered: close the "
                                       "Services window (services.msc)",
                                       0),
            0u);
  UninstallCloudflaredService(log.logger(), exe);
  EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{st.error().message()}) << "the never-failing form warns";
  sim.CloseServiceHandles();
  EXPECT_TRUE(RemoveCloudflaredService(log.logger(), exe));
  EXPECT_FALSE(sim.Service("cloudflared"));
}

TEST_F(TunnelService, FailuresAndMissingService) {
  {
    SCOPED_TRACE("starting a missing service");
    auto st = StartCloudflaredService(log.logger());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("sc.exe failed: ", 0), 0u) << st.error().message();
  }
  {
    SCOPED_TRACE("stopping and uninstalling a missing service report nothing and still pause");
    const auto start = std::chrono::steady_clock::now();
    StopCloudflaredService(log.logger());
    UninstallCloudflaredService(log.logger(), exe);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * timing().servicePause);
  }
  {
    SCOPED_TRACE("a refused registration: the runner's error, without the token");
    sim.InjectFailure("cloudflared.exe", "install", "", 1, std::string("failed\r\n"), 1);
    auto st = InstallCloudflaredService(log.logger(), exe, kToken);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), exe + " failed: exit status 1");
  }
  {
    SCOPED_TRACE("a failing query counts as not running");
    ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
    ASSERT_TRUE(StartCloudflaredService(log.logger()));
    ASSERT_TRUE(IsCloudflaredRunning());
    sim.InjectFailure("sc.exe", "query", "cloudflared", 5);
    EXPECT_FALSE(IsCloudflaredRunning());
  }
  {
    SCOPED_TRACE("a start that stays pending is accepted, but the service is not running");
    testsupport::WinSim other;
    ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
    other.SetStartPending("cloudflared");
    ASSERT_TRUE(StartCloudflaredService(log.logger()));
    EXPECT_FALSE(IsCloudflaredRunning());
  }
  expectNoToken();
}

namespace {

// The access entries of descriptor text "D:(A;;rights;;;who)...": who -> rights (two letters each).
std::map<std::string, std::vector<std::string>> aceRights(const std::string& sddl) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t open = sddl.find('('); open != std::string::npos; open = sddl.find('(', open + 1)) {
    const auto fields = Split(sddl.substr(open + 1, sddl.find(')', open) - open - 1), ';');
    if (fields.size() != 6 || fields[0] != "A") continue;
    for (size_t i = 0; i + 1 < fields[2].size(); i += 2) out[fields[5]].push_back(fields[2].substr(i, 2));
  }
  return out;
}

}  // namespace

// The tunnel token stands on the service's command line: once registered, only the system and the
// administrators may query the service's configuration; everyone else may still ask for its state.
TEST_F(TunnelService, TheRegisteredServiceConfigurationIsForSystemAndAdministratorsOnly) {
  ASSERT_TRUE(sim.Sc({"create", "other", "binPath=", "/bin/true"}));
  auto before = sim.Sc({"sdshow", "other"});
  ASSERT_TRUE(before);
  EXPECT_TRUE(std::ranges::count(aceRights(before->output)["IU"], "CC")) << "a new service is readable by users";

  ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
  auto shown = sim.Sc({"sdshow", "cloudflared"});
  ASSERT_TRUE(shown);
  EXPECT_EQ(TrimSpace(shown->output), kRestrictedServiceSDDL);
  const auto rights = aceRights(shown->output);
  for (const auto& [who, granted] : rights) {
    SCOPED_TRACE(who);
    const bool admin = who == "SY" || who == "BA";
    EXPECT_EQ(std::ranges::count(granted, "CC"), admin ? 1 : 0) << "query-config";
    if (!admin) {
      EXPECT_EQ(std::ranges::count(granted, "LC"), 1) << "its state stays visible";
    }
  }
  EXPECT_TRUE(rights.contains("SY") && rights.contains("BA"));
  EXPECT_TRUE(log.Messages("WARN").empty());

  // A registration that cannot be restricted still counts: the tunnel works, the log warns.
  UninstallCloudflaredService(log.logger(), exe);
  sim.InjectFailure("sc.exe", "sdset", "cloudflared", 5, std::nullopt, 1);
  ASSERT_TRUE(InstallCloudflaredService(log.logger(), exe, kToken));
  EXPECT_EQ(log.Messages("WARN"),
            std::vector<std::string>{"unable to restrict access to the cloudflared service configuration: sc.exe "
                                     "failed: exit status 5"});
  expectNoToken();
}

// The two changes in their order (the descriptor, then its key), and each failure a warning of its
// own rather than an error, through a recorder in place of the service manager.
TEST(ServiceConfigReaders, BothChangesAreMadeAndFailuresOnlyWarn) {
  std::vector<std::string> calls;
  auto recorder = [&](bool fail) {
    return ServiceSecurityCalls{
        [&calls, fail](const std::string& service, const std::string& sddl) -> Status {
          calls.push_back("service " + service + " " + sddl);
          if (fail) return Fail("open service " + service + ": Access is denied.");
          return Ok();
        },
        [&calls, fail](const std::string& service, const std::string& sddl) -> Status {
          calls.push_back("key " + service + " " + sddl);
          if (fail) return Fail("open registry key HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service + ": gone");
          return Ok();
        },
    };
  };
  {
    testsupport::LogCapture log;
    RestrictServiceConfigReaders(log.logger(), "cloudflared", recorder(false));
    EXPECT_EQ(calls, (std::vector<std::string>{std::string("service cloudflared ") + kRestrictedServiceSDDL,
                                               std::string("key cloudflared ") + kRestrictedServiceKeySDDL}));
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    calls.clear();
    testsupport::LogCapture log;
    RestrictServiceConfigReaders(log.logger(), "cloudflared", recorder(true));
    EXPECT_EQ(calls.size(), 2u) << "the key is restricted even when the descriptor could not be";
    EXPECT_EQ(log.Messages("WARN"),
              (std::vector<std::string>{
                  "unable to restrict access to the cloudflared service configuration: open service cloudflared: "
                  "Access is denied.",
                  "unable to restrict access to the cloudflared service registry key: open registry key "
                  "HKLM\\SYSTEM\\CurrentControlSet\\Services\\cloudflared: gone"}));
  }
  // The key: protected, the system and the administrators only, handed down to the keys below.
  const auto key = aceRights(kRestrictedServiceKeySDDL);
  EXPECT_EQ(std::string(kRestrictedServiceKeySDDL).rfind("D:P", 0), 0u);
  EXPECT_EQ(key.size(), 2u);
  EXPECT_TRUE(key.contains("SY") && key.contains("BA"));
}
