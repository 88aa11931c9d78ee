#pragma once

// Platform pieces of the HTTP server (http_server_posix.cpp / http_server_windows.cpp): listening
// socket options, the file send of photo answers and the open-file limit.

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

// How a file answer leaves: zeroCopy hands the file to the system's send (sendfile, TransmitFile);
// copy reads it piece by piece into memory and writes the pieces, the file read asynchronously
// where the system can (overlapped reads on Windows).
enum class fileSendMode { zeroCopy, copy };
// The mode for a server that leaves the choice to the system.
fileSendMode defaultFileSendMode();

// Sends `head` and then exactly `length` bytes of the open file from its current position. `done`
// runs on the socket's executor with the outcome, never inside this call. The socket, the head and
// the file must stay alive until then; closing the socket ends the send with an error.
using FileSendDone = std::function<void(boost::system::error_code)>;
void asyncSendFile(boost::asio::ip::tcp::socket& sock, const std::string& head, File& file, int64_t length,
                   fileSendMode mode, FileSendDone done);

}  // namespace connector
