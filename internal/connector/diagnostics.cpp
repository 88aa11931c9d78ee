#include "internal/connector/diagnostics.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/connector/clock_skew.h"
#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/detect.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/harvest.h"
#include "internal/connector/hostname.h"
#include "internal/connector/http_client.h"
#include "internal/connector/log.h"
#include "internal/connector/net_dial.h"
#include "internal/connector/preflight.h"
#include "internal/connector/proxy.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"
#include "internal/connector/sysinfo.h"
#include "internal/connector/timing.h"
#include "internal/connector/updater.h"
#include "internal/connector/version.h"

namespace connector {

namespace {

constexpr size_t kMaxToolOutput = 2048;
constexpr int kLogLines = 200;
constexpr int kEdgePort = 443;

}  // namespace

// ---- probes -------------------------------------------------------------------------------------

struct ProbeRunner::slot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool running = false;
  uint64_t finished = 0;  // runs completed so far
  std::chrono::steady_clock::time_point startedAt;
  ProbeOutput last;
  // Every secret any run of this probe came across. A report that stops waiting for a run still
  // takes out what the earlier ones found: the same values may show elsewhere in it (a log line).
  std::vector<std::string> known;
};

ProbeRunner::Ticket ProbeRunner::Start(const std::string& key, ProbeFunc fn,
                                       std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    auto& entry = slots_[key];
    if (!entry) entry = std::make_shared<slot>();
    s = entry;
  }
  Ticket ticket;
  ticket.s = s;
  std::lock_guard lock(s->mu);
  ticket.run = s->finished + 1;
  if (s->running) {
    ticket.joined = true;
    return ticket;
  }
  s->running = true;
  s->startedAt = std::chrono::steady_clock::now();
  try {
    // The thread holds the slot, not the runner: it may end after the report, and the runner.
    std::thread([s, fn = std::move(fn), deadline] {
      ProbeOutput out;
      try {
        out = fn(deadline);
      } catch (const std::exception& e) {
        out.value = Json{{"error", e.what()}};
      }
      std::lock_guard done(s->mu);
      for (const std::string& secret : out.secrets) {
        if (std::find(s->known.begin(), s->known.end(), secret) == s->known.end()) s->known.push_back(secret);
      }
      s->last = std::move(out);
      s->finished++;
      s->running = false;
      s->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    s->running = false;
    ticket.error = std::string("cannot start the probe: ") + e.what();
  }
  return ticket;
}

ProbeOutput ProbeRunner::Await(const Ticket& ticket, std::chrono::steady_clock::time_point deadline,
                               const std::stop_token& stop) {
  if (!ticket.error.empty()) return ProbeOutput{Json{{"error", ticket.error}}, {}};
  slot& s = *ticket.s;
  std::unique_lock lock(s.mu);
  if (s.cv.wait_until(lock, stop, deadline, [&] { return s.finished >= ticket.run; })) return ProbeOutput{s.last.value, s.known};
  const auto runningFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.startedAt);
  std::string why = ticket.joined
                        ? fmt::format("no answer yet from the run an earlier report started {} ms ago", runningFor.count())
                        : fmt::format("no answer within {} ms", runningFor.count());
  if (stop.stop_requested()) why = "the report was abandoned before this probe answered";
  return ProbeOutput{Json{{"error", why}}, s.known};
}

namespace {

using steadyClock = std::chrono::steady_clock;

int64_t elapsedMs(steadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - since).count();
}

std::string limitText(std::string text) {
  text = TrimSpace(text);
  if (text.size() > kMaxToolOutput) text = text.substr(0, kMaxToolOutput) + "…";
  return text;
}

// The services the daemon lives with: itself, the tunnel client and the EHR's API service.
ProbeOutput probeServices(steadyClock::time_point) {
  Json list = Json::array();
  for (const char* name : {kDaemonServiceName, kCloudflaredServiceName, kOpenDentalAPIServiceName}) {
    const auto started = steadyClock::now();
    auto [status, queried] = QueryWindowsService(name);
    Json s = Json::object();
    s["name"] = name;
    s["exists"] = status.Exists;
    s["running"] = status.Running;
    s["startType"] = status.StartType;
    if (!queried) s["error"] = queried.error().message();
    s["elapsedMs"] = elapsedMs(started);
    list.push_back(std::move(s));
  }
  return {std::move(list), {}};
}

ProbeOutput probeFreeSpace(const std::string& root) {
  const auto started = steadyClock::now();
  Json j = Json::object();
  j["path"] = root;
  std::error_code ec;
  const auto space = std::filesystem::space(root, ec);
  if (ec) {
    j["error"] = ErrorFromCode(ec).message();
  } else {
    j["freeBytes"] = static_cast<int64_t>(space.available);
    j["capacityBytes"] = static_cast<int64_t>(space.capacity);
  }
  j["elapsedMs"] = elapsedMs(started);
  return {std::move(j), {}};
}

// The password any proxy setting carries, wherever the report might quote it. (The user name is
// taken out with the rest of a URL's credentials; on its own it is often an ordinary word.)
void addProxySecrets(const ProxyChoice& choice, std::vector<std::string>& secrets) {
  if (!choice.Password().empty()) secrets.push_back(choice.Password());
}

ProbeOutput probeProxy(const std::string& cloudURL) {
  const auto started = steadyClock::now();
  ProbeOutput out;
  const ProxyChoice choice = ResolveProxy(cloudURL);
  addProxySecrets(choice, out.secrets);
  const ProxyEnvironment env = ReadProxyEnvironment();
  for (const std::string* v : {&env.httpsProxy, &env.httpProxy, &env.allProxy}) {
    ProxyChoice c;
    c.url = *v;
    addProxySecrets(c, out.secrets);
  }
  Json j = Json::object();
  j["scope"] = CurrentProxyScope() == ProxyScope::Machine ? "machine" : "user";
  j["for"] = cloudURL;
  j["direct"] = choice.Direct();
  j["proxy"] = choice.Display();
  j["source"] = choice.source;
  j["elapsedMs"] = elapsedMs(started);
  out.value = std::move(j);
  return out;
}

// DNS and then TCP to one address, each with its time.
ProbeOutput probeNetwork(const std::string& host, int port, steadyClock::time_point deadline) {
  Json j = Json::object();
  const auto dnsStarted = steadyClock::now();
  auto targets = resolveDialTargets(hostPort{host, std::to_string(port)}, deadline);
  Json dns = Json::object();
  if (!targets) {
    dns["error"] = targets.error().message();
    dns["elapsedMs"] = elapsedMs(dnsStarted);
    j["dns"] = std::move(dns);
    j["tcp"] = Json{{"error", "not tried: the name did not resolve"}};
    return {std::move(j), {}};
  }
  Json addresses = Json::array();
  for (const dialTarget& t : *targets) addresses.push_back(numericHost(t));
  dns["addresses"] = std::move(addresses);
  dns["elapsedMs"] = elapsedMs(dnsStarted);
  j["dns"] = std::move(dns);
  const auto tcpStarted = steadyClock::now();
  Json tcp = Json::object();
  const Status st = dialTargets(*targets, deadline);
  tcp["reachable"] = st.has_value();
  if (!st) tcp["error"] = st.error().message();
  tcp["elapsedMs"] = elapsedMs(tcpStarted);
  j["tcp"] = std::move(tcp);
  return {std::move(j), {}};
}

ProbeOutput probeTunnelClient(const std::string& exe, const CloudflaredRelease& release) {
  const auto started = steadyClock::now();
  Json j = Json::object();
  j["path"] = exe;
  j["exists"] = FileExists(exe);
  j["pinnedSha256"] = release.SHA256;
  if (FileExists(exe)) {
    bool pinned = false;
    if (auto digest = FileSha256Hex(exe)) {
      j["sha256"] = *digest;
      pinned = !IsBlank(release.SHA256) && EqualFoldASCII(*digest, TrimSpace(release.SHA256));
      j["matchesPinned"] = pinned;
    } else {
      j["sha256Error"] = digest.error().message();
    }
    // The daemon runs as SYSTEM: a file in that place that is not the release we pinned (put there
    // by someone else, or damaged) is looked at, never run.
    if (!pinned) {
      j["versionError"] = "not run: the file is not the pinned release";
    } else if (auto run = RunCaptured(exe, {"--version"})) {
      j["version"] = limitText(run->output);
      if (!run->Succeeded()) j["versionError"] = ExitError(*run).message();
    } else {
      j["versionError"] = run.error().message();
    }
  }
  j["elapsedMs"] = elapsedMs(started);
  return {std::move(j), {}};
}

// The EHR's database password is never in a report on purpose; it is looked up only so that a
// report can take it out wherever it might show (a log line, a tool's output).
ProbeOutput probeEHRConfig() {
  const auto started = steadyClock::now();
  ProbeOutput out;
  Json j = Json::object();
  auto paths = LocateOpenDentalPaths();
  if (!paths) {
    j["error"] = paths.error().message();
  } else {
    const std::string path = !paths->APIServiceConfigPath.empty() ? paths->APIServiceConfigPath : paths->ConfigSourcePath;
    j["configPath"] = path;
    if (!path.empty()) {
      if (auto bytes = ReadFile(path)) {
        if (auto web = parseOpenDentalWebConfig(*bytes)) {
          if (auto dsn = mysqlDSNFromConnectionString(web->DatabaseConnection)) {
            if (!dsn->Password.empty()) out.secrets.push_back(dsn->Password);
          }
          // The connection text as a whole may turn up anywhere too.
          if (!TrimSpace(web->DatabaseConnection).empty()) out.secrets.push_back(web->DatabaseConnection);
        }
      }
    }
  }
  j["elapsedMs"] = elapsedMs(started);
  out.value = std::move(j);
  return out;
}

struct hostAndPort {
  std::string host;
  int port = 0;
};

std::optional<hostAndPort> urlHostPort(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<hostAndPort> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string h(host);
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      out = hostAndPort{h, std::atoi(port)};
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

Json optionalFileText(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return nullptr;
  if (auto doc = ParseJSON(*text)) return *doc;
  return TrimSpace(*text);
}

Json updatesSection(const AgentConfig& cfg, const DaemonStatus& status) {
  Json j = Json::object();
  j["running"] = CurrentVersion();
  j["lastCheck"] = FormatRFC3339Nano(status.LastUpdateCheck);
  j["lastError"] = status.LastUpdateErr;
  const std::string dir = ParentDir(updaterManagedBinary(cfg));
  j["pendingAttempt"] = optionalFileText(JoinPath(dir, kUpdateAttemptName));
  j["failureRecord"] = optionalFileText(JoinPath(dir, kUpdateFailedName));
  j["healthMarker"] = optionalFileText(JoinPath(dir, kUpdateHealthMarkerName));
  Json events = Json::array();
  if (status.Events) {
    for (const RuntimeEvent& e : *status.Events) {
      if (e.Message.starts_with("update ") || e.Message.starts_with("remote update")) events.push_back(ToJson(e));
    }
  }
  j["events"] = std::move(events);
  return j;
}

Json clockSection() {
  Json j = Json::object();
  j["localTime"] = FormatRFC3339Nano(Clock::now());
  const auto reading = LastServerClock();
  if (!reading) {
    j["lastReading"] = nullptr;
    return j;
  }
  Json r = Json::object();
  r["server"] = reading->server;
  r["offsetSeconds"] = static_cast<int64_t>(reading->offset.count());
  r["at"] = FormatRFC3339Nano(reading->at);
  r["beyondLimit"] = ClockSkewExceedsLimit(reading->offset);
  r["description"] = DescribeClockSkew(reading->offset, reading->server);
  j["lastReading"] = std::move(r);
  return j;
}

}  // namespace

Json Diagnostics::Report(const AgentConfig& cfg, const DaemonStatus& status, const std::string& logPath,
                         const std::stop_token& stop) {
  const auto started = steadyClock::now();
  const auto reportDeadline = started + timing().diagnosticsReport;
  const auto probeDeadline = std::min(started + timing().diagnosticsProbe, reportDeadline);

  // Everything that can take time starts at once, each on its own.
  const std::string cloudURL = CloudURL(cfg.APIBase, "/api/heartbeat");
  const std::string installRoot = cfg.InstallRoot;
  auto services = probes_.Start("services", probeServices, probeDeadline);
  auto space = probes_.Start("installRoot:" + installRoot, [installRoot](auto) { return probeFreeSpace(installRoot); },
                             probeDeadline);
  auto proxy = probes_.Start("proxy:" + cloudURL, [cloudURL](auto) { return probeProxy(cloudURL); }, probeDeadline);

  struct target {
    std::string name;
    std::string host;
    int port = 0;
    ProbeRunner::Ticket ticket;
  };
  std::vector<target> targets;
  if (auto cloud = urlHostPort(cfg.APIBase)) targets.push_back({"cloud", cloud->host, cloud->port, {}});
  if (!IsBlank(cfg.TunnelHostname)) targets.push_back({"tunnelEdge", TrimSpace(cfg.TunnelHostname), kEdgePort, {}});
  targets.push_back({"ehrApi", "127.0.0.1", kStableAPIPort, {}});
  targets.push_back({"ehrLocalApi", "127.0.0.1", kLocalAPIPort, {}});
  for (target& t : targets) {
    const std::string host = t.host;
    const int port = t.port;
    t.ticket = probes_.Start("network:" + joinHostPort(host, port),
                             [host, port](steadyClock::time_point d) { return probeNetwork(host, port, d); }, probeDeadline);
  }
  const std::string tunnelExe = JoinPath(installRoot, "bin", kCloudflaredExeName);
  auto tunnel = probes_.Start("tunnelClient:" + tunnelExe,
                              [tunnelExe, release = tunnelClient_](auto) { return probeTunnelClient(tunnelExe, release); },
                              probeDeadline);
  auto ehr = probes_.Start("ehrConfig", [](auto) { return probeEHRConfig(); }, probeDeadline);

  Redactor redactor;
  redactor.AddSecret(cfg.ManagementToken);
  redactor.AddSecret(cfg.Code);
  auto take = [&](const ProbeRunner::Ticket& ticket) {
    ProbeOutput out = probes_.Await(ticket, probeDeadline, stop);
    for (const std::string& secret : out.secrets) redactor.AddSecret(secret);
    return std::move(out.value);
  };

  Json report = Json::object();
  report["generatedAt"] = FormatRFC3339Nano(Clock::now());

  Json program = Json::object();
  program["version"] = CurrentVersion();
  program["build"] = Json{{"compiler", __VERSION__}, {"http", curl_version()}};
  report["program"] = std::move(program);

  Json os = Json::object();
  os["version"] = OSVersionText();
  os["hostname"] = Hostname();
  report["os"] = std::move(os);

  Json uptime = Json::object();
  uptime["daemonSeconds"] = status.UptimeSeconds;
  if (auto system = SystemUptimeSeconds()) uptime["systemSeconds"] = *system;
  else uptime["systemSeconds"] = nullptr;
  report["uptime"] = std::move(uptime);

  Json config = ToJson(status.Config);
  config["apiBase"] = cfg.APIBase;
  config["imagesRootConfigured"] = !IsBlank(cfg.ImagesRoot);
  report["config"] = std::move(config);

  report["services"] = take(services);
  report["installRoot"] = take(space);
  report["proxy"] = take(proxy);
  report["clock"] = clockSection();

  Json network = Json::array();
  for (const target& t : targets) {
    Json entry = Json::object();
    entry["name"] = t.name;
    entry["address"] = joinHostPort(t.host, t.port);
    Json found = take(t.ticket);
    if (found.is_object()) {
      for (auto& [key, value] : found.items()) entry[key] = value;
    }
    network.push_back(std::move(entry));
  }
  report["network"] = std::move(network);
  report["tunnelClient"] = take(tunnel);
  report["ehr"] = take(ehr);
  report["updates"] = updatesSection(cfg, status);

  Json events = Json::array();
  if (status.Events) {
    for (const RuntimeEvent& e : *status.Events) {
      if (e.Level == "WARN" || e.Level == "ERROR" || e.Level == "CRITICAL") events.push_back(ToJson(e));
    }
  }
  report["events"] = std::move(events);

  if (auto lines = tailLogLines(logPath, kLogLines)) {
    Json list = Json::array();
    for (auto& line : *lines) list.push_back(std::move(line));
    report["logLines"] = std::move(list);
  } else {
    report["logLines"] = Json{{"error", lines.error().message()}};
  }
  report["elapsedMs"] = elapsedMs(started);

  // Last of all, over everything: whatever a probe, the log or the configuration carried.
  redactor.ApplyTo(report);
  return report;
}

}  // namespace connector
