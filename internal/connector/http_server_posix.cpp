#include <sys/socket.h>

#include <cerrno>

#include "internal/connector/fileutil.h"
#include "internal/connector/http_server_platform.h"

namespace connector {

// SO_REUSEADDR only lets us rebind over connections in TIME_WAIT after a restart; SO_REUSEPORT,
// which would let two daemons listen on one port, is left off.
void applyListenSocketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string lastSocketErrorText() { return errno != 0 ? ErrnoText(errno) : std::string(); }

void clearLastSocketError() { errno = 0; }

}  // namespace connector
