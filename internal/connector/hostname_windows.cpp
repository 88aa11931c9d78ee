#include "internal/connector/hostname.h"

#include <windows.h>

#include <string>

#include "internal/connector/win_text.h"

namespace connector {

// The DNS host name of the machine itself (not a cluster's virtual name), as the other tools on
// the office server show it.
std::string Hostname() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return {};
  return UTF8FromWide(std::wstring_view(buf.data(), size));
}

}  // namespace connector
