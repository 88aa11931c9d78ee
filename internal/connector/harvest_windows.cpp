#include <winsock2.h>

#include "internal/connector/harvest.h"

namespace connector {

void interruptSocket(std::uintptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace connector
