#include "internal/connector/hostname.h"

#include <windows.h>

#include <string>

namespace connector {
namespace {

std::string toUTF8(const wchar_t* s, DWORD len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

// The DNS host name of the machine itself (not a cluster's virtual name), as the other tools on
// the office server show it.
std::string Hostname() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return {};
  return toUTF8(buf.data(), size);
}

}  // namespace connector
