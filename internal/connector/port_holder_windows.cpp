#include "internal/connector/port_holder.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "internal/connector/win_text.h"

namespace connector {
namespace {

// The owning process of a listener on the port in the system's TCP table of one address family;
// 0 when there is none.
DWORD listenerPid(ULONG family, int port) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);  // the table may grow between the two calls
      continue;
    }
    if (rc != NO_ERROR) return 0;
    const u_short wanted = htons(static_cast<u_short>(port));
    if (family == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (static_cast<u_short>(table->table[i].dwLocalPort) == wanted) return table->table[i].dwOwningPid;
      }
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (static_cast<u_short>(table->table[i].dwLocalPort) == wanted) return table->table[i].dwOwningPid;
      }
    }
    return 0;
  }
  return 0;
}

std::string imagePath(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
  ::CloseHandle(process);
  if (!ok) return {};
  path.resize(size);
  return UTF8FromWide(path);
}

}  // namespace

std::optional<PortHolder> FindPortListener(int port) {
  DWORD pid = listenerPid(AF_INET, port);
  if (pid == 0) pid = listenerPid(AF_INET6, port);
  if (pid == 0) return std::nullopt;
  return PortHolder{static_cast<int>(pid), imagePath(pid)};
}

}  // namespace connector
