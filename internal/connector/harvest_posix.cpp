#include <sys/socket.h>

#include "internal/connector/harvest.h"

namespace connector {

void interruptSocket(std::uintptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace connector
