#include "internal/connector/server.h"

// Remote actions: restart of the tunnel client, repair of the EHR API service, self-update. Each is
// rate limited per action (the cooldown of DaemonState) and does its work inside the request.

#include "internal/connector/cloudflared.h"
#include "internal/connector/command.h"
#include "internal/connector/repair.h"
#include "internal/connector/updater.h"
#include "internal/connector/watchdog.h"

namespace connector {
namespace {

void respondMethodNotAllowed(ServerResponse& w) { respondJSON(w, 405, errorBody("Method not allowed")); }

Json okStatus(std::string_view word) { return sortedObject({{"ok", true}, {"status", std::string(word)}}); }

}  // namespace

// The common head of every action: exactly POST (nothing recorded otherwise), then the action's
// cooldown, whose check and record are one step under the state's lock, so that of two requests
// at the same moment only one gets through.
bool ManagementServer::admitRemoteAction(ServerResponse& w, const ServerRequest& r, const std::string& action,
                                         std::string_view rateLimited) {
  if (r.method != "POST") {
    respondMethodNotAllowed(w);
    return false;
  }
  if (!state.allowRemoteAction(action, Clock::now())) {
    respondJSON(w, 429, errorBody(rateLimited));
    return false;
  }
  return true;
}

void ManagementServer::handleRestart(ServerResponse& w, const ServerRequest& r) {
  if (!admitRemoteAction(w, r, "restart", "Restart is rate limited")) return;
  if (auto st = RestartCloudflaredService(logger); !st) {
    state.markServiceFailure(kCloudflaredKey, st.error(), false);
    state.addEvent("ERROR", "remote cloudflared restart failed: " + st.error().message(), &logger);
    return respondJSON(w, 500, errorBody(st.error().message()));
  }
  // The start was accepted; the next watchdog pass looks at the service itself.
  state.updateCloudflaredRunning(true);
  state.markServiceRestart(kCloudflaredKey, "remote restart");
  state.addEvent("INFO", "cloudflared restarted via management API", &logger);
  respondJSON(w, 200, okStatus("restarted"));
}

void ManagementServer::handleRepair(ServerResponse& w, const ServerRequest& r) {
  if (!admitRemoteAction(w, r, "repair", "Repair is rate limited")) return;
  // Unlike the watchdog, a remote repair is attempted whatever the configured target port.
  if (auto st = RepairOpenDentalAPIService(logger); !st) {
    state.markServiceFailure(kODAPIKey, st.error(), false);
    state.addEvent("ERROR", "remote EHR repair failed: " + st.error().message(), &logger);
    return respondJSON(w, 500, errorBody(st.error().message()));
  }
  state.updateODAPIRunning(IsTCPPortListening(kStableAPIPort));
  state.markServiceRestart(kODAPIKey, "remote repair");
  state.addEvent("INFO", "EHR API service repaired via management API", &logger);
  respondJSON(w, 200, okStatus("repaired"));
}

void ManagementServer::handleUpdate(ServerResponse& w, const ServerRequest& r) {
  if (!admitRemoteAction(w, r, "update", "Update is rate limited")) return;
  // The check is bound to the request: when the caller goes away or the request is abandoned, a
  // fetch or download in progress stops.
  Result<std::string> word = updater != nullptr ? updater->CheckNow(r.StopOnDisconnect(), true)
                                                : Result<std::string>(std::unexpected(Error("updater is not available")));
  if (!word) {
    state.addEvent("ERROR", "remote update failed: " + word.error().message(), &logger);
    return respondJSON(w, 500, errorBody(word.error().message()));
  }
  respondJSON(w, *word == "scheduled" ? 202 : 200, okStatus(*word));
}

}  // namespace connector
