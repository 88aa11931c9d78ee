#pragma once

// Who may reach the browser window's loopback bridge; kept apart so the rules can be checked
// request by request without a browser.

#include <string>

#include "internal/connector/http_server.h"

namespace shell::browser {

struct Guard {
  std::string host;     // exactly "127.0.0.1:<port>"
  std::string origin;   // exactly "http://127.0.0.1:<port>"
  std::string session;  // the session cookie's value
};

enum class Admission {
  Refused,  // 403, nothing looked at
  Launch,   // the launch address: its one-time ticket is checked next
  Session,  // carries the session: served
};

inline constexpr const char* kSessionCookie = "elvo_session";
inline constexpr const char* kLaunchPath = "/__elvo/launch";

// One Host header, ours; at most one Origin, ours when present and required on anything but GET
// and HEAD; then either the launch address (GET) or the session cookie, compared in constant time.
Admission Admit(const Guard& guard, const connector::ServerRequest& req);

}  // namespace shell::browser
