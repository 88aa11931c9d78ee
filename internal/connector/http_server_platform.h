#pragma once

// Platform pieces of the HTTP server adapter (http_server_posix.cpp / http_server_windows.cpp).

#include <httplib.h>

#include <string>

namespace connector {

// Options for the listening socket. Unlike the library's defaults, a second listener may never
// share the port: a management port that is taken must fail to bind.
void applyListenSocketOptions(socket_t sock);

// The text of the last socket error of this thread, or "" when none is known.
std::string lastSocketErrorText();
void clearLastSocketError();

}  // namespace connector
