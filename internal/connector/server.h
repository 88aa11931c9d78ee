#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/connector/config.h"
#include "internal/connector/daemon_state.h"
#include "internal/connector/error.h"
#include "internal/connector/http_server.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/log.h"

namespace connector {

class Updater;
class Diagnostics;

// Limit of a configuration update's body; anything beyond it is not looked at.
inline constexpr size_t kConfigBodyLimit = 8192;

// The images folder of a POST /mgmt/config body, trimmed and checked to be an absolute Windows
// path; the error is the text the answer carries ("Invalid JSON body", ...).
Result<std::string> decodeConfigUpdate(std::string_view body);

// Whether the background service can use a (valid) images folder: its drive must be a fixed local
// drive of this computer and the folder must open for the service, which runs as the system
// account (no drives mapped at a user's logon; other computers' shares reached as the computer
// account). The error says what is wrong and to use a UNC path the computer account can read.
Status CheckImagesRootForService(std::string_view imagesRoot);

// The management API on 127.0.0.1:<ManagementPort>. Every route sits behind the bearer token;
// paths outside the route table get a plain 404.
class ManagementServer {
 public:
  // Configures the server and registers the routes; opens no socket. The referenced objects must
  // outlive the server.
  static Result<std::unique_ptr<ManagementServer>> NewManagementServer(AgentConfig& cfg,
                                                                       Logger& logger,
                                                                       DaemonState& state,
                                                                       Updater* updater);
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  // Serves until the server is shut down: by Shutdown, or by `stop` firing (a watcher thread then
  // shuts down with the management shutdown limit). Returns an error of kind ServerClosed after a
  // shutdown, otherwise "listen on management port <port>: <cause>". A port taken by another
  // program is no such failure: an ERROR event names the program, and the server tries again with
  // growing pauses until the port is free or `stop` fires. onListening (may be empty) is called
  // once the server listens.
  Status Run(std::stop_token stop, const std::function<void()>& onListening = {});
  // Stops accepting connections and lets running requests finish, at most `limit`; fails with an
  // error of kind Timeout when requests are still running then.
  Status Shutdown(std::chrono::milliseconds limit);

  // Routes one request (authentication, route table, handler). The HTTP server calls this for
  // every request; tests call it directly.
  void Dispatch(const ServerRequest& r, ServerResponse& w);
  // Where the HTTP server runs a request, from its head: refusals and the answers made from memory
  // on its event loop, everything that may wait on its handler threads, a configuration update with
  // its body read first.
  RequestPlan Plan(const ServerRequest& head) const;

  bool managementTokenMatches(std::string_view presented) const;

  // The images folder as currently configured (read under cfgMu).
  std::string ImagesRoot() const;

 private:
  ManagementServer(AgentConfig& cfg, Logger& logger, DaemonState& state, Updater* updater);

  using handlerMethod = void (ManagementServer::*)(ServerResponse&, const ServerRequest&);
  struct route;
  static const route* findRoute(std::string_view path);
  bool authorized(const ServerRequest& r) const;

  void handleHealth(ServerResponse& w, const ServerRequest& r);
  void handleStatus(ServerResponse& w, const ServerRequest& r);
  void handleLogs(ServerResponse& w, const ServerRequest& r);
  void handleConfig(ServerResponse& w, const ServerRequest& r);
  void handleConfigUpdate(ServerResponse& w, const ServerRequest& r);
  // The redacted report for the vendor's support (diagnostics.h).
  void handleDiagnostics(ServerResponse& w, const ServerRequest& r);
  // Remote actions (server_actions.cpp) and patient photos (server_photo.cpp).
  void handleRestart(ServerResponse& w, const ServerRequest& r);
  void handleRepair(ServerResponse& w, const ServerRequest& r);
  void handleUpdate(ServerResponse& w, const ServerRequest& r);
  void handlePatientPhoto(ServerResponse& w, const ServerRequest& r);
  // Method check and cooldown of a remote action; false when it already answered.
  bool admitRemoteAction(ServerResponse& w, const ServerRequest& r, const std::string& action,
                         std::string_view rateLimited);

  AgentConfig& cfg;
  Logger& logger;
  DaemonState& state;
  Updater* updater;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<Diagnostics> diagnostics;
  // Guards cfg.ImagesRoot; every other field of cfg stays as loaded while the daemon runs.
  mutable std::shared_mutex cfgMu;
  // Keeps configuration updates apart from taking their copy to the end of their save, so two
  // saves never share the temporary file and the file ends up holding what memory holds.
  std::mutex saveMu;
  // The images folder agent.json holds as far as we know (guarded by saveMu). After a failed save
  // memory is ahead of the file; a repeated request for the same folder must then still save.
  std::string savedImagesRoot;
};

// Writes a JSON body: Content-Type application/json, compact, <, > and & escaped.
void respondJSON(ServerResponse& w, int status, const Json& value);
// The same for an already encoded body; an encoding failure becomes a plain-text 500.
void respondEncoded(ServerResponse& w, int status, const Result<std::string>& encoded);
// {"error": message}
Json errorBody(std::string_view message);
// An object whose keys come out in alphabetical order, as our small answers are written.
Json sortedObject(std::initializer_list<std::pair<const std::string, Json>> members);

}  // namespace connector
