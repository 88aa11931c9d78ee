#pragma once

// Platform pieces of the HTTP server (http_server_posix.cpp / http_server_windows.cpp): listening
// socket options, waits and single reads on a connected socket for the handler threads, the file
// send of photo answers and the open-file limit.

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/connector/fileutil.h"

namespace connector {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// Options for the listening socket. A second listener may never share the port: a management
// port that is taken must fail to bind.
void applyListenSocketOptions(NativeSocket sock);

// Our text for a socket error code ("address already in use").
std::string socketErrorText(const boost::system::error_code& ec);

// Raises the open-file limit to what the system allows, so that many connections fit.
void raiseOpenFileLimit();

// Makes a send into a connection the peer has reset an error of that send alone. sendfile cannot
// be told MSG_NOSIGNAL, and the signal it raises would otherwise end the whole process.
void ignoreBrokenPipe();

// Waits until the connected socket has something to read (or the peer closed it), at most
// `timeout`. False on time-out or error.
bool waitSocketReadable(NativeSocket sock, std::chrono::milliseconds timeout);
// Waits until the socket takes more bytes, at most `timeout`. False on time-out or error.
bool waitSocketWritable(NativeSocket sock, std::chrono::milliseconds timeout);
// One receive or send that never waits and never raises a signal for a closed peer: the count,
// 0 at the end of the stream (receive only), -1 on error; `wouldBlock` tells a socket that has
// nothing (or no room) yet from a real error.
long long socketReceive(NativeSocket sock, char* buf, size_t size, bool& wouldBlock);
long long socketSend(NativeSocket sock, const char* buf, size_t size, bool& wouldBlock);
// Looks at what can be read without taking it and without waiting: the count, 0 when the peer
// has closed, -1 when nothing is there yet or on error (`failed` tells the two apart).
long long socketPeek(NativeSocket sock, char* buf, size_t size, bool& failed);

// Sends `head` and then exactly `length` bytes of the open file from its current position, the
// file's bytes without a copy through our memory where the system can (sendfile, TransmitFile).
// `done` runs on the socket's executor with the outcome. The socket, the head and the file must
// stay alive until then; closing the socket ends the send with an error.
using FileSendDone = std::function<void(boost::system::error_code)>;
void asyncSendFile(boost::asio::ip::tcp::socket& sock, const std::string& head, File& file, int64_t length,
                   FileSendDone done);

}  // namespace connector
