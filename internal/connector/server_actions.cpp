#include "internal/connector/server.h"

// Remote actions: restart of the tunnel client, repair of the EHR API service, self-update.

namespace connector {
namespace {

// The actions themselves are not available yet; the routes already check the token and method.
void respondNotAvailableYet(ServerResponse& w) { respondJSON(w, 501, errorBody("Not implemented")); }

void respondMethodNotAllowed(ServerResponse& w) { respondJSON(w, 405, errorBody("Method not allowed")); }

}  // namespace

void ManagementServer::handleRestart(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "POST") return respondMethodNotAllowed(w);
  respondNotAvailableYet(w);
}

void ManagementServer::handleRepair(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "POST") return respondMethodNotAllowed(w);
  respondNotAvailableYet(w);
}

void ManagementServer::handleUpdate(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "POST") return respondMethodNotAllowed(w);
  respondNotAvailableYet(w);
}

}  // namespace connector
