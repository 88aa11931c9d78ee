#include "internal/connector/server.h"

#include <condition_variable>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "internal/connector/diagnostics.h"
#include "internal/connector/path_confine.h"
#include "internal/connector/port_holder.h"
#include "internal/connector/secret_compare.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/updater.h"
#include "internal/connector/version.h"

namespace connector {
namespace {

void respondMethodNotAllowed(ServerResponse& w) { respondJSON(w, 405, errorBody("Method not allowed")); }

// The plain answer for a path outside the route table.
void respondNotFound(ServerResponse& w) {
  w.status = 404;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

}  // namespace

Json errorBody(std::string_view message) { return sortedObject({{"error", std::string(message)}}); }

Json sortedObject(std::initializer_list<std::pair<const std::string, Json>> members) {
  const std::map<std::string, Json> sorted(members);
  Json out = Json::object();
  for (const auto& [key, value] : sorted) out[key] = value;
  return out;
}

void respondEncoded(ServerResponse& w, int status, const Result<std::string>& encoded) {
  w.file.reset();
  if (!encoded) {
    w.status = 500;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.body = "{\"error\":\"Internal error\"}\n";
    return;
  }
  w.status = status;
  w.SetHeader("Content-Type", "application/json");
  w.body = *encoded;
}

void respondJSON(ServerResponse& w, int status, const Json& value) {
  Result<std::string> encoded;
  try {
    encoded = EncodeJSON(value);
  } catch (const std::exception& e) {
    encoded = std::unexpected(Error(e.what()));
  }
  respondEncoded(w, status, encoded);
}

ManagementServer::ManagementServer(AgentConfig& c, Logger& l, DaemonState& s, Updater* u)
    : cfg(c),
      logger(l),
      state(s),
      updater(u),
      diagnostics(std::make_unique<Diagnostics>()),
      savedImagesRoot(c.ImagesRoot) {}

ManagementServer::~ManagementServer() = default;

Result<std::unique_ptr<ManagementServer>> ManagementServer::NewManagementServer(
    AgentConfig& cfg, Logger& logger, DaemonState& state, Updater* updater) {
  if (cfg.ManagementPort < 1 || cfg.ManagementPort > kMaxPort) {
    return Failf("management port {} is outside 1-65535", cfg.ManagementPort);
  }
  std::unique_ptr<ManagementServer> m(new ManagementServer(cfg, logger, state, updater));
  HttpServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = cfg.ManagementPort;
  settings.readHeaderTimeout = std::chrono::seconds(10);
  settings.readTimeout = std::chrono::seconds(30);
  settings.writeTimeout = std::chrono::seconds(30);
  // One event loop per processor: a single loop leaves the other processors to the clients and
  // caps what the loop can send (sendfile copies on the sending thread).
  settings.eventLoops = 0;
  ManagementServer* self = m.get();
  m->server = std::make_unique<HttpServer>(
      settings, [self](const ServerRequest& r, ServerResponse& w) { self->Dispatch(r, w); },
      [self](const ServerRequest& head) { return self->Plan(head); });
  return m;
}

// The route table. `quickGet` marks routes whose GET answers from memory at once; every other
// request of a route may wait (a tool, the disk, the network, a long lock) and runs on the HTTP
// server's handler threads.
struct ManagementServer::route {
  std::string_view path;
  handlerMethod handler;
  bool quickGet = false;
};

const ManagementServer::route* ManagementServer::findRoute(std::string_view path) {
  static constexpr route routes[] = {
      {"/mgmt/health", &ManagementServer::handleHealth, true},
      {"/mgmt/status", &ManagementServer::handleStatus, true},
      {"/mgmt/logs", &ManagementServer::handleLogs},
      {"/mgmt/restart", &ManagementServer::handleRestart},
      {"/mgmt/repair", &ManagementServer::handleRepair},
      {"/mgmt/update", &ManagementServer::handleUpdate},
      {"/mgmt/config", &ManagementServer::handleConfig, true},
      {"/mgmt/patient-photo", &ManagementServer::handlePatientPhoto},
      {"/mgmt/diagnostics", &ManagementServer::handleDiagnostics},
  };
  for (const route& rt : routes) {
    if (path == rt.path) return &rt;
  }
  return nullptr;
}

void ManagementServer::Dispatch(const ServerRequest& r, ServerResponse& w) {
  const route* rt = findRoute(r.path);
  if (rt == nullptr) return respondNotFound(w);
  // The token is checked before anything else, the method included.
  if (!authorized(r)) {
    respondJSON(w, 401, errorBody("Unauthorized"));
    return;
  }
  (this->*rt->handler)(w, r);
}

RequestPlan ManagementServer::Plan(const ServerRequest& head) const {
  RequestPlan plan;
  const route* rt = findRoute(head.path);
  // Refusals (an unknown path, a wrong token) are answered at once, and their bodies never read.
  if (rt == nullptr || !authorized(head) || (rt->quickGet && head.method == "GET")) {
    plan.run = RequestPlan::Run::Inline;
    return plan;
  }
  if (rt->handler == &ManagementServer::handleConfig && head.method == "POST") plan.readBody = kConfigBodyLimit;
  return plan;
}

// requireAuth: the first Authorization value must read "Bearer <token>".
bool ManagementServer::authorized(const ServerRequest& r) const {
  const std::string header = TrimSpace(r.Header("Authorization").value_or(""));
  constexpr std::string_view scheme = "Bearer ";
  if (header.compare(0, scheme.size(), scheme) != 0) return false;
  return managementTokenMatches(TrimSpace(std::string_view(header).substr(scheme.size())));
}

bool ManagementServer::managementTokenMatches(std::string_view presented) const {
  return SecretsEqual(TrimSpace(cfg.ManagementToken), presented);
}

std::string ManagementServer::ImagesRoot() const {
  std::shared_lock lock(cfgMu);
  return cfg.ImagesRoot;
}

void ManagementServer::handleHealth(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "GET") return respondMethodNotAllowed(w);
  // The answer never changes while the program runs: it is encoded once.
  static const Result<std::string> body = []() -> Result<std::string> {
    try {
      return EncodeJSON(sortedObject({{"ok", true}, {"version", CurrentVersion()}}));
    } catch (const std::exception& e) {
      return std::unexpected(Error(e.what()));
    }
  }();
  respondEncoded(w, 200, body);
}

void ManagementServer::handleStatus(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "GET") return respondMethodNotAllowed(w);
  respondJSON(w, 200, ToJson(state.Snapshot(cfg)));
}

void ManagementServer::handleLogs(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "GET") return respondMethodNotAllowed(w);
  auto lines = tailLogLines(logger.Path(), 200);
  if (!lines) return respondJSON(w, 500, errorBody(lines.error().message()));
  Json list = Json::array();
  for (auto& line : *lines) list.push_back(std::move(line));
  respondJSON(w, 200, sortedObject({{"lines", std::move(list)}}));
}

void ManagementServer::handleConfig(ServerResponse& w, const ServerRequest& r) {
  if (r.method == "GET") return respondJSON(w, 200, ToJson(state.Snapshot(cfg).Config));
  if (r.method == "POST") return handleConfigUpdate(w, r);
  respondMethodNotAllowed(w);
}

// Blocks its worker for at most the report's bound (the probes run on threads of their own); a
// shutdown that gives up on the request ends the wait at once.
void ManagementServer::handleDiagnostics(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "GET") return respondMethodNotAllowed(w);
  AgentConfig copy;
  {
    std::shared_lock lock(cfgMu);
    copy = cfg;
  }
  respondJSON(w, 200, diagnostics->Report(copy, state.Snapshot(copy), logger.Path(), r.StopOnDisconnect()));
}

Result<std::string> decodeConfigUpdate(std::string_view body) {
  std::string imagesRoot;
  auto doc = ParseFirstJSONValue(body);
  if (!doc) return Fail("Invalid JSON body");
  // A JSON null decodes into an empty record, like an object without the key.
  if (!doc->is_null()) {
    const JsonField fields[] = {{"imagesRoot", &imagesRoot}};
    if (!DecodeObject(*doc, fields, OnTypeMismatch::Fail)) return Fail("Invalid JSON body");
  }
  imagesRoot = TrimSpace(imagesRoot);
  if (!normalizeWindowsPath(imagesRoot).valid) {
    return Fail("imagesRoot must be an absolute Windows path");
  }
  return imagesRoot;
}

void ManagementServer::handleConfigUpdate(ServerResponse& w, const ServerRequest& r) {
  auto body = r.ReadBody(kConfigBodyLimit);
  if (!body) return respondJSON(w, 400, errorBody("Invalid JSON body"));
  auto decoded = decodeConfigUpdate(*body);
  if (!decoded) return respondJSON(w, 400, errorBody(decoded.error().message()));
  const std::string imagesRoot = std::move(*decoded);
  // A folder the service cannot reach would answer every photo with 404; say so now instead.
  if (auto usable = CheckImagesRootForService(imagesRoot); !usable) {
    return respondJSON(w, 400, errorBody(usable.error().message()));
  }

  std::lock_guard saving(saveMu);
  bool unchanged = false;
  AgentConfig copy;
  std::string installRoot;
  {
    std::unique_lock lock(cfgMu);
    unchanged = imagesRoot == cfg.ImagesRoot && imagesRoot == savedImagesRoot;
    cfg.ImagesRoot = imagesRoot;  // as received, not normalised
    copy = cfg;
    installRoot = cfg.InstallRoot;
  }
  if (!unchanged) {
    if (auto st = SaveAgentConfig(installRoot, &copy); !st) {
      // The new folder stays in force in memory until the daemon restarts.
      state.addEvent("ERROR", "failed to persist imagesRoot: " + st.error().message(), &logger);
      return respondJSON(w, 500, errorBody("Failed to persist config"));
    }
    savedImagesRoot = imagesRoot;
    state.addEvent("INFO", "imagesRoot provisioned via management API", &logger);
  }
  respondJSON(w, 200, sortedObject({{"imagesRootConfigured", true}, {"ok", true}}));
}

Status ManagementServer::Run(std::stop_token stop, const std::function<void()>& onListening) {
  // Watches the daemon's stop signal on a thread of its own and then shuts the server down.
  std::jthread watcher([this, stop](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::stop_callback onDaemonStop(stop, [&] {
      std::lock_guard lock(m);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, own, [&] { return stop.stop_requested(); });
    if (!stop.stop_requested()) return;  // Run is ending for another reason
    lock.unlock();
    (void)server->Shutdown(timing().managementShutdown);
  });

  const std::string context = fmt::format("listen on management port {}", cfg.ManagementPort);
  // A port taken by another program (left over from a crash, started while we were down for an
  // update or a reinstall, or planted) would get the cloud's requests with their bearer token. The
  // office learns who holds it, and the daemon takes the port as soon as it is free, instead of
  // ending and running into the service manager's restart limit.
  auto backoff = timing().managementBindRetry;
  std::string reported;
  for (;;) {
    auto st = server->Listen();
    if (st) break;
    if (st.error().Is(ErrorKind::ServerClosed)) return st;
    if (!st.error().Is(ErrorKind::AddressInUse)) return Fail(Wrap(context, st.error()));
    const std::string holder = DescribePortHolder(FindPortListener(cfg.ManagementPort));
    const std::string text = fmt::format("{}: {}; the port is held by {}; trying again until it is free",
                                         context, st.error().message(), holder);
    if (text != reported) {  // once per holder, not at every try
      state.addEvent("ERROR", text, &logger);
      reported = text;
    }
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, backoff, [] { return false; });
    }
    if (stop.stop_requested()) return Fail(ServerClosedError());
    backoff = std::min(backoff * 2, timing().managementBindRetryMax);
  }
  if (!reported.empty()) {
    state.addEvent("INFO", fmt::format("listening on management port {} now that it is free", cfg.ManagementPort),
                   &logger);
  }
  if (onListening) onListening();
  // Listening is the proof a self-update waits for before it keeps the new executable.
  WriteUpdateHealthMarker(cfg, logger);
  auto st = server->Serve();
  if (!st && !st.error().Is(ErrorKind::ServerClosed)) return Fail(Wrap(context, st.error()));
  return st;
}

Status ManagementServer::Shutdown(std::chrono::milliseconds limit) { return server->Shutdown(limit); }

}  // namespace connector
