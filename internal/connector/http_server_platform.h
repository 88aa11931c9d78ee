#pragma once

// Platform pieces of the HTTP server adapter (http_server_posix.cpp / http_server_windows.cpp).

#include <httplib.h>

#include <chrono>
#include <string>

namespace connector {

// Options for the listening socket. Unlike the library's defaults, a second listener may never
// share the port: a management port that is taken must fail to bind.
void applyListenSocketOptions(socket_t sock);

// The text of the last socket error of this thread, or "" when none is known.
std::string lastSocketErrorText();
void clearLastSocketError();

// Waits until the connected socket has something to read (or the peer closed it), at most
// `timeout`. False on time-out or error.
bool waitSocketReadable(socket_t sock, std::chrono::milliseconds timeout);
// Waits until the socket takes more bytes, at most `timeout`. False on time-out or error.
bool waitSocketWritable(socket_t sock, std::chrono::milliseconds timeout);
// One receive or send (never raising a signal for a closed peer); the count, 0 at the end of the
// stream (receive only), -1 on error.
long long socketReceive(socket_t sock, char* buf, size_t size);
long long socketSend(socket_t sock, const char* buf, size_t size);
// Looks at what can be read without taking it and without waiting: the count, 0 when the peer
// has closed, -1 when nothing is there yet or on error (`failed` tells the two apart).
long long socketPeek(socket_t sock, char* buf, size_t size, bool& failed);
// Ends both directions and closes the socket.
void shutdownAndCloseSocket(socket_t sock);

}  // namespace connector
