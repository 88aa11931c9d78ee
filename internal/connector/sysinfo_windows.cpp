#include "internal/connector/sysinfo.h"

#include <windows.h>

#include <fmt/format.h>

#include "internal/connector/win_text.h"

namespace connector {
namespace {

std::string registryText(const wchar_t* name) {
  wchar_t buf[256] = {};
  DWORD size = sizeof(buf);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_SZ,
                   nullptr, buf, &size) != ERROR_SUCCESS) {
    return {};
  }
  return UTF8FromWide(buf);
}

std::optional<DWORD> registryNumber(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_DWORD,
                   nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string OSVersionText() {
  // RtlGetVersion tells the real version; GetVersionEx answers what the manifest asked for.
  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  using rtlGetVersion = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  std::string number;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<rtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn != nullptr && fn(&v) == 0) {
      number = fmt::format("{}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
      if (auto ubr = registryNumber(L"UBR")) number += fmt::format(".{}", *ubr);
    }
  }
  std::string name = registryText(L"ProductName");
  if (const std::string display = registryText(L"DisplayVersion"); !display.empty()) name += " " + display;
  if (name.empty()) name = "Windows";
  return number.empty() ? name : name + " (" + number + ")";
}

std::optional<int64_t> SystemUptimeSeconds() { return static_cast<int64_t>(GetTickCount64() / 1000); }

}  // namespace connector
