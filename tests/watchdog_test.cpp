// The watchdog: passes driven with injected pass times on a simulated machine, the restart limiter,
// the edge probe's address and the dialler behind it.

#include "internal/connector/watchdog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <chrono>
#include <optional>
#include <thread>

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/net_dial.h"
#include "internal/connector/sha256.h"
#include "internal/connector/timing.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/port_listener.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A fixed pass time to start from; the limiter only cares about differences.
const TimePoint kT0 = std::chrono::sys_days{std::chrono::year{2026} / 7 / 3} + 10h;

// ---- restart limiter ----------------------------------------------------------------------------

TEST(RestartLimiter, SlidingWindowOfThreeAttemptsPerHour) {
  restartLimiter limiter = newRestartLimiter();
  const struct {
    const char* name;
    const char* key;
    std::chrono::nanoseconds at;  // after kT0
    int count;
    bool allowed;
  } steps[] = {
      {"first", "cloudflared", 0s, 1, true},
      {"second", "cloudflared", 60s, 2, true},
      {"third", "cloudflared", 120s, 3, true},
      {"fourth within the hour", "cloudflared", 180s, 3, false},
      {"another key has its own window", "odapi", 180s, 1, true},
      {"refusals record nothing", "cloudflared", 3600s - 1ns, 3, false},
      {"the first attempt exactly one hour old has left the window", "cloudflared", 3600s, 3, true},
      {"three inside again (60 s, 120 s, 3600 s)", "cloudflared", 3601s, 3, false},
      {"only the newest is inside later on", "cloudflared", 3600s + 3599s, 2, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto got = limiter.allow(s.key, kT0 + s.at);
    EXPECT_EQ(got.count, s.count);
    EXPECT_EQ(got.allowed, s.allowed);
  }
  limiter.reset("cloudflared");
  const auto fresh = limiter.allow("cloudflared", kT0 + 7300s);
  EXPECT_EQ(fresh.count, 1);
  EXPECT_TRUE(fresh.allowed);
  const auto other = limiter.allow("odapi", kT0 + 181s);
  EXPECT_EQ(other.count, 2) << "resetting one key leaves the other";
}

// ---- edge probe address and dialling ------------------------------------------------------------

TEST(EdgeProbe, AddressBracketsHostsThatHoldAColon) {
  const struct {
    std::string host;
    std::string address;
    std::string splitHost;
  } cases[] = {
      {"edge.tunnel.example", "edge.tunnel.example:443", "edge.tunnel.example"},
      {"198.41.192.7", "198.41.192.7:443", "198.41.192.7"},
      {"::1", "[::1]:443", "::1"},
      {"2606:4700::6810:84e5", "[2606:4700::6810:84e5]:443", "2606:4700::6810:84e5"},
      {"host:8443", "[host:8443]:443", "host:8443"},  // not a v6 literal, but it holds a colon
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(edgeProbeAddress(c.host), c.address);
    auto split = splitHostPort(c.address);
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->host, c.splitHost);
    EXPECT_EQ(split->port, "443");
  }
  for (const char* bad : {"no-port", "::1:443", "[::1", "[::1]443", "[::1]:4:43"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(splitHostPort(bad));
  }
}

TEST(DialTCP, ConnectsToAListener) {
  testsupport::PortListener open(0);
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_TRUE(DialTCP("127.0.0.1:" + std::to_string(open.port()), 2s));
  EXPECT_TRUE(DialTCP("localhost:" + std::to_string(open.port()), 2s)) << "a name is resolved first";
}

TEST(DialTCP, Failures) {
  int closedPort = 0;
  {
    testsupport::PortListener l(0);
    ASSERT_TRUE(l.ok());
    closedPort = l.port();
  }
  const std::string closedAddr = "127.0.0.1:" + std::to_string(closedPort);
  auto st = DialTCP(closedAddr, 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dial tcp " + closedAddr + ": connection refused");

  st = DialTCP("edge.name.invalid:443", 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("dial tcp edge.name.invalid:443: lookup edge.name.invalid: ", 0), 0u)
      << st.error().message();

  st = DialTCP(closedAddr, 0ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dial tcp " + closedAddr + ": i/o timeout");

  st = DialTCP("missing-port", 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "address missing-port: missing port in address");
}

// A loopback listener whose accept queue is full and never emptied: further connection attempts
// get no answer at all, like a host whose packets are silently dropped.
class SilentHost {
 public:
  explicit SilentHost(int family) : family_(family) {
    listen_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return;
    const std::string addr = address(0);
    if (::bind(listen_, reinterpret_cast<const sockaddr*>(addr.data()), static_cast<socklen_t>(addr.size())) != 0 ||
        ::listen(listen_, 0) != 0) {
      return;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Fill the queue until an attempt stays unanswered.
    for (int i = 0; i < 16 && !silent_; ++i) {
      const int c = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      clients_.push_back(c);
      const std::string to = address(port_);
      if (::connect(c, reinterpret_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size())) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      silent_ = ::poll(&p, 1, 300) == 0;
    }
  }
  ~SilentHost() {
    for (int c : clients_) ::close(c);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return silent_; }
  dialTarget target() const { return dialTarget{family_, SOCK_STREAM, IPPROTO_TCP, address(port_)}; }

  static dialTarget loopback(int family, int port) { return dialTarget{family, SOCK_STREAM, IPPROTO_TCP, addressOf(family, port)}; }

 private:
  std::string address(int port) const { return addressOf(family_, port); }
  static std::string addressOf(int family, int port) {
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }

  int family_;
  int listen_ = -1;
  int port_ = 0;
  bool silent_ = false;
  std::vector<int> clients_;
};

// The resolved addresses share the time: an address whose packets vanish takes its share, not
// everything, and a silent IPv6 does not hide a working IPv4 (nor the other way round).
TEST(DialTCP, ASilentAddressDoesNotUseUpTheTime) {
  testsupport::PortListener open(0);
  ASSERT_TRUE(open.ok()) << open.error();
  SilentHost silent4(AF_INET);
  if (!silent4.ok()) GTEST_SKIP() << "this kernel answers connections beyond a full accept queue";
  SilentHost silent6(AF_INET6);
  if (!silent6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const dialTarget good4 = SilentHost::loopback(AF_INET, open.port());

  const struct {
    const char* name;
    std::vector<dialTarget> targets;
  } cases[] = {
      {"silent IPv6 first, then IPv4", {silent6.target(), good4}},
      {"silent IPv4 first, then IPv4 that answers", {silent4.target(), good4}},
      {"IPv4 that answers after a silent IPv6 and a silent IPv4",
       {silent6.target(), silent4.target(), good4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(dialTargets(c.targets, std::chrono::steady_clock::now() + 5s));
  }

  // Every address fails: the first one's reason.
  int closedPort = 0;
  {
    testsupport::PortListener l(0);
    closedPort = l.port();
  }
  auto st = dialTargets({silent6.target(), SilentHost::loopback(AF_INET, closedPort)},
                        std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "i/o timeout");
}

// ---- passes on a simulated machine --------------------------------------------------------------

class WatchdogPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(IsTCPPortListening(kStableAPIPort)) << "something else listens on 30223";
    ASSERT_FALSE(IsTCPPortListening(30222)) << "something else listens on 30222";
    Timing t = timing();
    t.servicePause = 10ms;
    t.portPollInterval = 50ms;
    t.apiServicePortWait = 5s;
    t.edgeProbeTimeout = 1s;
    scoped.emplace(t);
    cfg.InstallRoot = m.dir.Join("root");
    tunnelExe = m.dir.Join("root/bin/cloudflared.exe");
    testsupport::WinSim::InstallToolCopy(tunnelExe);
    // Unless a test says otherwise: the EHR port answers and no tunnel hostname is probed.
    ehrPort = std::make_unique<testsupport::PortListener>(0);
    ASSERT_TRUE(ehrPort->ok());
    cfg.TargetPort = ehrPort->port();
  }

  void installTunnel(bool start) {
    testsupport::LogCapture setup;
    ASSERT_TRUE(InstallCloudflaredService(setup.logger(), tunnelExe, "tunnel-token"));
    if (start) {
      ASSERT_TRUE(StartCloudflaredService(setup.logger()));
    }
  }
  void stopTunnel() { ASSERT_TRUE(m.sim.Sc({"stop", "cloudflared"})); }

  Watchdog& dog() {
    if (!watchdog) watchdog = NewWatchdog(cfg, log.logger(), state);
    return *watchdog;
  }

  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const RuntimeEvent& e : state.Snapshot(cfg).Events.value_or(std::vector<RuntimeEvent>{})) {
      out.push_back(e.Level + " " + e.Message);
    }
    return out;
  }
  // One pass at the given time; the journal entries it added.
  std::vector<std::string> pass(TimePoint at) {
    const size_t before = journal().size();
    dog().runChecks(at);
    std::vector<std::string> all = journal();
    EXPECT_LT(all.size(), kMaxJournalEvents) << "the journal dropped entries; the test must look differently";
    EXPECT_EQ(state.Snapshot(cfg).LastCheck, at);
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  DaemonStatus status() { return state.Snapshot(cfg); }

  using events = std::vector<std::string>;
  std::optional<ScopedTiming> scoped;
  testsupport::EHRMachine m;
  testsupport::LogCapture log;
  DaemonState state;
  AgentConfig cfg;
  std::unique_ptr<testsupport::PortListener> ehrPort;
  std::string tunnelExe;
  std::unique_ptr<Watchdog> watchdog;
};

TEST_F(WatchdogPass, TunnelRestartsAreLimitedToThreePerHour) {
  installTunnel(false);
  // Three refused starts; afterwards the start would work again.
  m.sim.InjectFailure("sc.exe", "start", "cloudflared", 1053, std::nullopt, 3);
  const std::string failed = "ERROR cloudflared restart failed: sc.exe failed: exit status 29";

  EXPECT_EQ(pass(kT0), (events{"WARN cloudflared service not running, attempting restart (1/3)", failed}));
  EXPECT_EQ(status().Cloudflared.LastError, "sc.exe failed: exit status 29");
  EXPECT_FALSE(status().Cloudflared.MaxRestartsHit);
  EXPECT_EQ(pass(kT0 + 60s), (events{"WARN cloudflared service not running, attempting restart (2/3)", failed}));
  EXPECT_EQ(pass(kT0 + 120s), (events{"WARN cloudflared service not running, attempting restart (3/3)", failed}));

  const events limit{"CRITICAL cloudflared service is down and restart limit was reached"};
  EXPECT_EQ(pass(kT0 + 180s), limit);
  EXPECT_EQ(status().Cloudflared.LastError, "cloudflared restart limit reached");
  EXPECT_TRUE(status().Cloudflared.MaxRestartsHit);
  EXPECT_EQ(pass(kT0 + 3600s - 1s), limit);
  EXPECT_EQ(log.Messages("CRITICAL"), (std::vector<std::string>(2, "cloudflared service is down and restart limit was reached")));

  // The first attempt is exactly one hour old now: outside the window, so one more attempt, counted
  // by the attempts still inside (60 s, 120 s and this one). The injection is used up: it works.
  EXPECT_EQ(pass(kT0 + 3600s), (events{"WARN cloudflared service not running, attempting restart (3/3)",
                                       "INFO cloudflared service restarted successfully"}));
  DaemonStatus s = status();
  EXPECT_TRUE(s.Cloudflared.Running);
  EXPECT_EQ(s.Cloudflared.Restarts, 1);
  EXPECT_EQ(s.Cloudflared.LastRepairResult, "restarted");
  EXPECT_EQ(s.Cloudflared.LastError, "");
  EXPECT_FALSE(s.Cloudflared.MaxRestartsHit);
  // Every pass that found it down counted one issue; the EHR port answered and no edge was probed.
  EXPECT_EQ(s.IssuesDetected, 6);
  EXPECT_TRUE(IsTCPPortListening(cfg.TargetPort));
}

// The tunnel client's executable vanishes (quarantined by antivirus) while its service stays
// registered: the watchdog downloads the pinned release again, checks it and starts the service;
// a file that does not match its digest is never started.
class TunnelClientRedownload : public WatchdogPass {
 protected:
  void SetUp() override {
    WatchdogPass::SetUp();
    auto bytes = ReadFile(testsupport::WinSim::WinsimExe());  // a working tunnel client here
    ASSERT_TRUE(bytes);
    release = std::move(*bytes);
    server.server().Get("/cloudflared.exe", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.set_content(release, "application/octet-stream");
    });
    ASSERT_GT(server.Start(), 0);
    installTunnel(true);
    stopTunnel();
    ASSERT_TRUE(RemoveFile(tunnelExe));
  }

  Watchdog& dogFor(const std::string& digest) {
    watchdog = std::make_unique<Watchdog>(cfg, log.logger(), state,
                                          CloudflaredRelease{server.BaseURL() + "/cloudflared.exe", digest});
    return *watchdog;
  }

  std::string release;
  std::atomic<int> downloads{0};
  testsupport::LoopbackServer server;
};

TEST_F(TunnelClientRedownload, AVanishedExecutableIsDownloadedAgainVerifiedAndStarted) {
  dogFor(*Sha256Hex(release));
  EXPECT_EQ(pass(kT0), (events{"WARN cloudflared service not running, attempting restart (1/3)",
                               "WARN cloudflared executable was missing from " + tunnelExe +
                                   "; the pinned release was downloaded again and verified",
                               "INFO cloudflared service restarted successfully"}));
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(*ReadFile(tunnelExe), release);
  EXPECT_FALSE(FileExists(tunnelExe + ".tmp"));
  EXPECT_GT(m.sim.ServicePid("cloudflared"), 0);
  EXPECT_TRUE(status().Cloudflared.Running);
  EXPECT_EQ(status().Cloudflared.LastRepairResult, "restarted");

  // Found running at the next pass: nothing is downloaded again.
  EXPECT_EQ(pass(kT0 + 60s), events{});
  EXPECT_EQ(downloads, 1);
}

TEST_F(TunnelClientRedownload, AWrongDigestStartsNothingAndTheLimiterStillBoundsTheAttempts) {
  const std::string wrong(64, '0');
  dogFor(wrong);
  const std::string failure = "cloudflared executable is missing and could not be downloaded again: "
                              "cloudflared sha256 mismatch: expected " + wrong + " got " + *Sha256Hex(release);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pass(kT0 + n * 60s), (events{fmt::format("WARN cloudflared service not running, attempting restart ({}/3)", n),
                                           "ERROR " + failure}));
  }
  EXPECT_EQ(downloads, 3);
  EXPECT_FALSE(FileExists(tunnelExe)) << "a file that failed its check never takes the executable's place";
  EXPECT_EQ(m.sim.ServicePid("cloudflared"), 0);
  EXPECT_EQ(status().Cloudflared.LastError, failure);
  EXPECT_TRUE(m.sim.Service("cloudflared")) << "the registration stays";

  EXPECT_EQ(pass(kT0 + 240s), (events{"CRITICAL cloudflared service is down and restart limit was reached"}));
  EXPECT_EQ(downloads, 3);
}

// A download of the tunnel client that does not come along must not hold up the daemon's stop: the
// transfer is tied to the stop signal, not only to its own five-minute limit.
TEST(TunnelClientRedownloadStop, AStopEndsADownloadInFlight) {
  testsupport::EHRMachine m;
  testsupport::LogCapture log;
  DaemonState state;
  AgentConfig cfg;
  cfg.InstallRoot = m.dir.Join("root");
  testsupport::PortListener ehr(0);
  ASSERT_TRUE(ehr.ok());
  cfg.TargetPort = ehr.port();
  const std::string exe = m.dir.Join("root/bin/cloudflared.exe");
  testsupport::WinSim::InstallToolCopy(exe);
  {
    testsupport::LogCapture setup;
    ASSERT_TRUE(InstallCloudflaredService(setup.logger(), exe, "tunnel-token"));
  }
  ASSERT_TRUE(RemoveFile(exe));

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> asked{0};
  testsupport::LoopbackServer server;
  server.server().Get("/cloudflared.exe", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return released; });  // a release host that never answers
    res.set_content("late", "application/octet-stream");
  });
  ASSERT_GT(server.Start(), 0);
  struct releaseOnExit {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~releaseOnExit() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  } release{mu, cv, released};

  Timing t = timing();
  t.watchdogInterval = 1h;
  ScopedTiming slow(t);
  Watchdog w(cfg, log.logger(), state, CloudflaredRelease{server.BaseURL() + "/cloudflared.exe", std::string(64, '0')});
  std::jthread runner([&w](std::stop_token stop) { w.Run(stop); });
  ASSERT_TRUE(testsupport::Eventually([&] { return asked.load() == 1; }));
  const auto asked_at = std::chrono::steady_clock::now();
  runner.request_stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 20s) << "the stop waited for the download";
  for (const RuntimeEvent& e : state.Snapshot(cfg).Events.value_or(std::vector<RuntimeEvent>{})) {
    EXPECT_NE(e.Level, "ERROR") << e.Message << ": a download ended by the stop is no failure";
  }
  EXPECT_FALSE(FileExists(exe));
}

TEST_F(WatchdogPass, HealthyPassResetsTheLimiterAndLimitFlagStaysUntilARestart) {
  installTunnel(false);
  EXPECT_EQ(pass(kT0), (events{"WARN cloudflared service not running, attempting restart (1/3)",
                               "INFO cloudflared service restarted successfully"}));
  stopTunnel();
  // Not yet seen healthy since: the attempt of the first pass still counts.
  EXPECT_EQ(pass(kT0 + 60s), (events{"WARN cloudflared service not running, attempting restart (2/3)",
                                     "INFO cloudflared service restarted successfully"}));
  EXPECT_EQ(pass(kT0 + 120s), events{});  // healthy: the limiter forgets
  stopTunnel();
  EXPECT_EQ(pass(kT0 + 180s), (events{"WARN cloudflared service not running, attempting restart (1/3)",
                                      "INFO cloudflared service restarted successfully"}));
  EXPECT_EQ(status().Cloudflared.Restarts, 3);

  EXPECT_EQ(pass(kT0 + 200s), events{});

  // Down past the limit, then back by itself: running, error cleared, the flag still set.
  stopTunnel();
  m.sim.InjectFailure("sc.exe", "start", "cloudflared", 1053, std::nullopt, 3);
  for (const auto at : {240s, 300s, 360s}) (void)pass(kT0 + at);
  EXPECT_EQ(pass(kT0 + 420s), events{"CRITICAL cloudflared service is down and restart limit was reached"});
  m.sim.StartService("cloudflared");
  EXPECT_EQ(pass(kT0 + 480s), events{});
  DaemonStatus s = status();
  EXPECT_TRUE(s.Cloudflared.Running);
  EXPECT_EQ(s.Cloudflared.LastError, "");
  EXPECT_TRUE(s.Cloudflared.MaxRestartsHit);
  stopTunnel();
  EXPECT_EQ(pass(kT0 + 540s), (events{"WARN cloudflared service not running, attempting restart (1/3)",
                                      "INFO cloudflared service restarted successfully"}));
  EXPECT_FALSE(status().Cloudflared.MaxRestartsHit);
}

TEST_F(WatchdogPass, StartAcceptedWhileTheServiceStillStarts) {
  installTunnel(false);
  m.sim.SetStartPending("cloudflared");
  EXPECT_EQ(pass(kT0), (events{"WARN cloudflared service not running, attempting restart (1/3)",
                               "ERROR cloudflared service is still not running after restart"}));
  const DaemonStatus s = status();
  EXPECT_FALSE(s.Cloudflared.Running);
  EXPECT_EQ(s.Cloudflared.Restarts, 0);
  EXPECT_EQ(s.Cloudflared.LastError, "cloudflared service is still not running after restart");
  EXPECT_FALSE(s.Cloudflared.MaxRestartsHit);
}

// The first pass right after a boot: services come up in parallel, and one that is starting or
// stopping is neither up nor down yet. The pass waits for it (bounded) and then judges what it
// became; a service that came up by itself leaves nothing above INFO and no repair. The simulated
// service manager holds a start (START_PENDING while the process runs, as a service waiting for its
// database does) or a stop (STOP_PENDING) until the case lets it go, once the pass is seen waiting.
TEST_F(WatchdogPass, FirstPassAtBootWaitsForServicesThatAreStartingOrStopping) {
  const std::string apiService = "OpenDentalAPIService";
  const std::string apiBinPath = R"("/bin/sleep" 600)";  // runs, listens nowhere
  std::unique_ptr<testsupport::PortListener> stablePort;
  auto openStablePort = [&] {
    stablePort = std::make_unique<testsupport::PortListener>(kStableAPIPort);
    ASSERT_TRUE(stablePort->ok()) << stablePort->error();
  };
  const std::string repairFailed =
      "ERROR EHR API service repair failed: OpenDentalAPIService.exe was not found on this server";
  const struct {
    const char* name;
    bool stableAPI;                       // the install relies on the EHR API service's port 30223
    std::function<void()> boot;           // the machine as the pass finds it
    std::function<void()> settle;         // what happens while the pass waits (none: it does not wait)
    std::chrono::milliseconds settleWait;  // the pass's bound for one service
    events want;
    bool tunnelRunning;
    bool ehrRunning;
    int issues;
  } cases[] = {
      // The tunnel client
      {"tunnel client starting, comes up", false,
       [&] { installTunnel(false); m.sim.HoldStart("cloudflared"); m.sim.StartService("cloudflared"); },
       [&] { m.sim.ReleaseStart("cloudflared"); }, 30s, events{}, true, true, 0},
      {"tunnel client stopping, ends stopped: then it is down", false,
       [&] { installTunnel(true); m.sim.HoldStop("cloudflared"); stopTunnel(); },
       [&] { m.sim.ReleaseStop("cloudflared"); }, 30s,
       events{"WARN cloudflared service not running, attempting restart (1/3)",
              "INFO cloudflared service restarted successfully"},
       true, true, 1},
      {"tunnel client running", false, [&] { installTunnel(true); }, nullptr, 30s, events{}, true, true, 0},
      {"tunnel client missing", false, [] {}, nullptr, 30s,
       events{"WARN cloudflared service not running, attempting restart (1/3)",
              "ERROR cloudflared restart failed: sc.exe failed: exit status 36"},
       false, true, 1},
      {"tunnel client still starting past the bound", false,
       [&] { installTunnel(false); m.sim.HoldStart("cloudflared"); m.sim.StartService("cloudflared"); }, nullptr,
       200ms,
       events{"WARN cloudflared service not running, attempting restart (1/3)",
              "ERROR cloudflared service is still not running after restart"},
       false, true, 1},
      // The EHR's API service and its port
      {"EHR API service starting, its port opens", true,
       [&] {
         installTunnel(true);
         m.sim.RegisterService(apiService, apiBinPath);
         m.sim.HoldStart(apiService);
         m.sim.StartService(apiService);
       },
       [&] { openStablePort(); m.sim.ReleaseStart(apiService); }, 30s, events{}, true, true, 0},
      {"EHR API service running, port not open yet just after the daemon's start", true,
       [&] {
         installTunnel(true);
         m.sim.RegisterService(apiService, apiBinPath);
         m.sim.StartService(apiService);
       },
       [&] { openStablePort(); }, 30s, events{}, true, true, 0},
      {"EHR API service stopping, ends stopped: then it is down", true,
       [&] {
         installTunnel(true);
         m.sim.RegisterService(apiService, apiBinPath);
         m.sim.StartService(apiService);
         m.sim.HoldStop(apiService);
         ASSERT_TRUE(m.sim.Sc({"stop", apiService}));
       },
       [&] { m.sim.ReleaseStop(apiService); }, 30s,
       events{"WARN EHR API service is down, attempting repair (1/3)", repairFailed}, true, false, 1},
      {"EHR API service and its port running", true,
       [&] {
         installTunnel(true);
         m.sim.RegisterService(apiService, apiBinPath);
         m.sim.StartService(apiService);
         openStablePort();
       },
       nullptr, 30s, events{}, true, true, 0},
      {"EHR API service missing", true, [&] { installTunnel(true); }, nullptr, 30s,
       events{"WARN EHR API service is down, attempting repair (1/3)", repairFailed}, true, false, 1},
      // A whole boot: both starting at once.
      {"both starting", true,
       [&] {
         installTunnel(false);
         m.sim.RegisterService(apiService, apiBinPath);
         for (const std::string& name : {std::string("cloudflared"), apiService}) {
           m.sim.HoldStart(name);
           m.sim.StartService(name);
         }
       },
       [&] {
         m.sim.ReleaseStart("cloudflared");
         openStablePort();
         m.sim.ReleaseStart(apiService);
       },
       30s, events{}, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine, state and daemon start for every case.
    for (const char* name : {"cloudflared", "OpenDentalAPIService"}) {
      m.sim.ReleaseStart(name);
      m.sim.ReleaseStop(name);
      (void)m.sim.Sc({"stop", name});
      (void)m.sim.Sc({"delete", name});
    }
    // Deleted behind the tunnel client's back, its event-log source stays; it goes too.
    (void)m.sim.Run("reg.exe", {"delete", kTunnelEventSourceKey, "/f"});
    ASSERT_TRUE(testsupport::Eventually([&] {
      return !m.sim.Service("cloudflared") && !m.sim.Service("OpenDentalAPIService");
    })) << "the previous case's services are still there";
    stablePort.reset();
    testsupport::LogCapture caseLog;
    DaemonState caseState;
    cfg.TargetPort = c.stableAPI ? kStableAPIPort : ehrPort->port();
    Timing t = timing();
    t.servicePollInterval = 20ms;
    t.serviceStopWait = 300ms;
    t.serviceSettleWait = c.settleWait;
    ScopedTiming fast(t);
    c.boot();
    if (HasFatalFailure()) return;
    Watchdog w(cfg, caseLog.logger(), caseState);

    std::thread pass([&] { w.runChecks(kT0); });
    if (c.settle) {
      const bool waiting = testsupport::Eventually([&] {
        for (const std::string& line : caseLog.Messages("INFO")) {
          if (line.find("waiting") != std::string::npos) return true;
        }
        return false;
      });
      EXPECT_TRUE(waiting) << "the pass never waited for the service";
      c.settle();
    }
    pass.join();

    const DaemonStatus s = caseState.Snapshot(cfg);
    events got;
    for (const RuntimeEvent& e : s.Events.value_or(std::vector<RuntimeEvent>{})) got.push_back(e.Level + " " + e.Message);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.Cloudflared.Running, c.tunnelRunning);
    EXPECT_EQ(s.ODAPI.Running, c.ehrRunning);
    EXPECT_EQ(s.IssuesDetected, c.issues);
  }
}

TEST_F(WatchdogPass, AStopEndsTheWaitForAStartingService) {
  installTunnel(false);
  m.sim.HoldStart("cloudflared");
  m.sim.StartService("cloudflared");
  Timing t = timing();
  t.servicePollInterval = 20ms;
  t.serviceSettleWait = 1h;
  t.watchdogInterval = 1h;
  ScopedTiming slow(t);
  Watchdog& w = dog();
  std::jthread runner([&w](std::stop_token stop) { w.Run(stop); });
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const std::string& line : log.Messages("INFO")) {
      if (line == "cloudflared service is START_PENDING; waiting for it to settle") return true;
    }
    return false;
  }));
  runner.request_stop();
  runner.join();  // within the test's own limit, not the hour
  EXPECT_EQ(journal(), events{}) << "a pass cut short by the stop records nothing";
  EXPECT_EQ(status().IssuesDetected, 0);
}

TEST_F(WatchdogPass, WorkstationOnlyPortIsNeverRepaired) {
  installTunnel(true);
  // A repair would find everything it needs and bring 30223 up; it must not run.
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  cfg.TargetPort = 30222;
  const std::string text = "EHR target port 30222 is down and cannot be self-healed in workstation-only mode";
  // More passes than the limiter would allow: it is not consulted.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pass(kT0 + i * 60s), events{"CRITICAL " + text});
    const DaemonStatus s = status();
    EXPECT_FALSE(s.ODAPI.Running);
    EXPECT_EQ(s.ODAPI.LastError, text);
    EXPECT_TRUE(s.ODAPI.MaxRestartsHit);
    EXPECT_EQ(s.IssuesDetected, i + 1);
  }
  for (const std::string& line : log.Messages("INFO")) {
    EXPECT_EQ(line.find("checkpoint"), std::string::npos) << "the repair's preflight ran: " << line;
  }
  EXPECT_FALSE(m.sim.Service("OpenDentalAPIService"));
  EXPECT_FALSE(IsTCPPortListening(kStableAPIPort));
}

TEST_F(WatchdogPass, StableAPIPortIsRepairedAndConfirmed) {
  installTunnel(true);
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  cfg.TargetPort = kStableAPIPort;
  EXPECT_EQ(pass(kT0), (events{"WARN EHR API service is down, attempting repair (1/3)",
                               "INFO EHR API service repaired successfully"}));
  EXPECT_TRUE(IsTCPPortListening(kStableAPIPort));
  EXPECT_GT(m.sim.ServicePid("OpenDentalAPIService"), 0);
  DaemonStatus s = status();
  EXPECT_TRUE(s.ODAPI.Running);
  EXPECT_EQ(s.ODAPI.Restarts, 1);
  EXPECT_EQ(s.ODAPI.LastRepairResult, "repaired");
  EXPECT_FALSE(IsZeroTime(s.ODAPI.LastRestart));
  EXPECT_EQ(s.IssuesDetected, 1);
  EXPECT_EQ(pass(kT0 + 60s), events{});
  EXPECT_TRUE(status().Ok);
}

TEST_F(WatchdogPass, FailedRepairsCountTowardTheLimit) {
  installTunnel(true);
  cfg.TargetPort = kStableAPIPort;  // nothing installed: every repair fails at once
  const std::string failed = "ERROR EHR API service repair failed: OpenDentalAPIService.exe was not found on this server";
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pass(kT0 + n * 60s),
              (events{"WARN EHR API service is down, attempting repair (" + std::to_string(n) + "/3)", failed}));
    EXPECT_EQ(status().ODAPI.LastError, "OpenDentalAPIService.exe was not found on this server");
  }
  EXPECT_EQ(pass(kT0 + 240s), events{"CRITICAL EHR API service is down and repair limit was reached"});
  const DaemonStatus s = status();
  EXPECT_EQ(s.ODAPI.LastError, "EHR API service restart limit reached");
  EXPECT_TRUE(s.ODAPI.MaxRestartsHit);
  EXPECT_EQ(s.ODAPI.Restarts, 0);
}

TEST_F(WatchdogPass, AllThreeDownCountThreeIssues) {
  ASSERT_FALSE(DialTCP("127.0.0.1:443", 1s)) << "something listens on 127.0.0.1:443 here";
  // No tunnel service at all, the workstation port down, the edge refusing.
  cfg.TargetPort = 30222;
  cfg.TunnelHostname = "127.0.0.1";
  EXPECT_EQ(pass(kT0),
            (events{"WARN cloudflared service not running, attempting restart (1/3)",
                    "ERROR cloudflared restart failed: sc.exe failed: exit status 36",
                    "CRITICAL EHR target port 30222 is down and cannot be self-healed in workstation-only mode",
                    "WARN Cloudflare edge probe failed: dial tcp 127.0.0.1:443: connection refused"}));
  const DaemonStatus s = status();
  EXPECT_EQ(s.IssuesDetected, 3);
  EXPECT_FALSE(s.EdgeReachable);
  EXPECT_EQ(s.LastEdgeCheck, kT0);
  EXPECT_FALSE(s.Ok);
}

// A service stop must not wait for the checks still to come in a pass: the check in progress
// ends, the rest are skipped.
TEST_F(WatchdogPass, AStopEndsThePassAfterTheCheckInProgress) {
  cfg.TargetPort = 30222;
  cfg.TunnelHostname = "127.0.0.1";
  Timing t = timing();
  t.servicePause = 1500ms;  // the restart's pause after sc stop: the stop lands inside it
  t.watchdogInterval = 1h;
  ScopedTiming slow(t);
  Watchdog& w = dog();
  std::jthread runner([&w](std::stop_token stop) { w.Run(stop); });
  ASSERT_TRUE(testsupport::Eventually([&] { return !journal().empty(); }));
  runner.request_stop();
  runner.join();
  EXPECT_EQ(journal(), (events{"WARN cloudflared service not running, attempting restart (1/3)",
                               "ERROR cloudflared restart failed: sc.exe failed: exit status 36"}));

  // A pass asked for with a stop already fired checks nothing.
  std::stop_source stopped;
  stopped.request_stop();
  w.runChecks(kT0, stopped.get_token());
  EXPECT_NE(status().LastCheck, kT0);
  EXPECT_EQ(journal().size(), 2u);
}

TEST_F(WatchdogPass, EmptyHostnameSkipsTheEdgeProbe) {
  installTunnel(true);
  const TimePoint earlier = kT0 - 1h;
  state.setEdgeReachable(true, earlier);
  cfg.TunnelHostname = "";
  EXPECT_EQ(pass(kT0), events{});
  const DaemonStatus s = status();
  EXPECT_TRUE(s.EdgeReachable);
  EXPECT_EQ(s.LastEdgeCheck, earlier);
  EXPECT_EQ(s.IssuesDetected, 0);
  EXPECT_TRUE(s.Ok);
}

TEST_F(WatchdogPass, EdgeProbeOfAnIPv6LiteralUsesBrackets) {
  installTunnel(true);
  cfg.TunnelHostname = "::1";
  const auto added = pass(kT0);
  ASSERT_EQ(added.size(), 1u);
  // Refused, or no IPv6 on this host at all: either way the address was written in brackets.
  EXPECT_EQ(added[0].rfind("WARN Cloudflare edge probe failed: dial tcp [::1]:443: ", 0), 0u) << added[0];
  EXPECT_EQ(status().IssuesDetected, 1);
}

TEST_F(WatchdogPass, ReachableEdgeIsRecordedWithoutAnEvent) {
  testsupport::PortListener https(kEdgeProbePort);
  if (!https.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here: " << https.error();
  installTunnel(true);
  cfg.TunnelHostname = "127.0.0.1";
  state.setEdgeReachable(false, kT0 - 1h);
  EXPECT_EQ(pass(kT0), events{});
  const DaemonStatus s = status();
  EXPECT_TRUE(s.EdgeReachable);
  EXPECT_EQ(s.LastEdgeCheck, kT0);
  EXPECT_EQ(s.IssuesDetected, 0);
}

TEST_F(WatchdogPass, RunPassesAtOnceThenEveryIntervalUntilStopped) {
  installTunnel(true);
  Watchdog& w = dog();
  {
    Timing t = timing();
    t.watchdogInterval = 1h;
    ScopedTiming slow(t);
    std::jthread runner([&w](std::stop_token stop) { w.Run(stop); });
    ASSERT_TRUE(testsupport::Eventually([&] { return !IsZeroTime(status().LastCheck); }))
        << "the first pass runs at once";
    const auto asked = std::chrono::steady_clock::now();
    runner.request_stop();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "a stop ends the wait for the next pass";
  }
  {
    Timing t = timing();
    t.watchdogInterval = 20ms;
    ScopedTiming fast(t);
    std::jthread runner([&w](std::stop_token stop) { w.Run(stop); });
    std::vector<TimePoint> seen;
    ASSERT_TRUE(testsupport::Eventually([&] {
      const TimePoint last = status().LastCheck;
      if (seen.empty() || seen.back() != last) seen.push_back(last);
      return seen.size() >= 4;
    })) << "passes keep coming";
  }
  EXPECT_EQ(status().IssuesDetected, 0);
}

}  // namespace
}  // namespace connector
