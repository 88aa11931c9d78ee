#include <windows.h>

#include <mutex>

#include "internal/connector/event_log.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

constexpr const wchar_t* kSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ElvoDentalConnect";

Error registryError(const char* what, LSTATUS code) {
  return Error(fmt::format("{} the event source {}: {}", what, kEventSourceName,
                           WindowsErrorText(static_cast<unsigned long>(code))));
}

WORD eventType(EventID id) {
  switch (id) {
    case EventID::ServiceStarted:
    case EventID::ServiceStopped: return EVENTLOG_INFORMATION_TYPE;
    case EventID::Warning: return EVENTLOG_WARNING_TYPE;
    case EventID::StartFailed:
    case EventID::Error:
    case EventID::Critical: return EVENTLOG_ERROR_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// One handle for the process, opened at the first event; the Event Log service hands out a
// handle even for a source it does not know (then without our messages), so it is kept.
HANDLE sourceHandle() {
  static std::once_flag once;
  static HANDLE handle = nullptr;
  std::call_once(once, [] { handle = ::RegisterEventSourceW(nullptr, WideFromUTF8(kEventSourceName).c_str()); });
  return handle;
}

}  // namespace

Status RegisterEventLogSource(const std::string& programPath) {
  HKEY key = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(registryError("register", rc));
  const std::wstring file = WideFromUTF8(programPath);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail(registryError("register", rc));
  return Ok();
}

Status UnregisterEventLogSource() {
  const LSTATUS rc = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, KEY_WOW64_64KEY, 0);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(registryError("remove", rc));
  return Ok();
}

void ReportSystemEvent(EventID id, std::string_view message) {
  HANDLE source = sourceHandle();
  if (source == nullptr) return;
  const std::wstring text = WideFromUTF8(message);
  LPCWSTR strings[] = {text.c_str()};
  (void)::ReportEventW(source, eventType(id), 0, static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr);
}

}  // namespace connector
