#include "internal/connector/server.h"

// Patient photos from the configured images folder.

namespace connector {

void ManagementServer::handlePatientPhoto(ServerResponse& w, const ServerRequest& r) {
  if (r.method != "GET") return respondJSON(w, 405, errorBody("Method not allowed"));
  // Serving photos is not available yet; the route already checks the token and method.
  respondJSON(w, 501, errorBody("Not implemented"));
}

}  // namespace connector
