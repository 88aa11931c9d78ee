#include <windows.h>

#include "internal/connector/uninstall_entry.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

class scopedKey {
 public:
  scopedKey() = default;
  ~scopedKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  scopedKey(const scopedKey&) = delete;
  scopedKey& operator=(const scopedKey&) = delete;
  HKEY* put() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

Error registryError(const char* what, LSTATUS code) {
  return Error(fmt::format("{} HKLM\\{}: {}", what, kUninstallEntryKey, WindowsErrorText(static_cast<unsigned long>(code))));
}

LSTATUS setText(HKEY key, const wchar_t* name, const std::string& value) {
  const std::wstring wide = WideFromUTF8(value);
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

LSTATUS setNumber(HKEY key, const wchar_t* name, DWORD value) {
  return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace

Status WriteUninstallEntry(const UninstallEntry& e) {
  scopedKey key;
  const std::wstring path = WideFromUTF8(kUninstallEntryKey);
  // The 64-bit view, where Settings and the management tools look for a 64-bit program.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(registryError("create", rc));
  const struct {
    const wchar_t* name;
    const std::string* value;
  } texts[] = {
      {L"DisplayName", &e.DisplayName},         {L"DisplayVersion", &e.DisplayVersion},
      {L"Publisher", &e.Publisher},             {L"InstallLocation", &e.InstallLocation},
      {L"DisplayIcon", &e.DisplayIcon},         {L"UninstallString", &e.UninstallString},
      {L"QuietUninstallString", &e.QuietUninstallString},
  };
  for (const auto& t : texts) {
    if (rc = setText(key.get(), t.name, *t.value); rc != ERROR_SUCCESS) return Fail(registryError("write", rc));
  }
  for (const auto& [name, value] : {std::pair{L"EstimatedSize", static_cast<DWORD>(e.EstimatedSize)},
                                    std::pair{L"NoModify", DWORD{1}}, std::pair{L"NoRepair", DWORD{1}}}) {
    if (rc = setNumber(key.get(), name, value); rc != ERROR_SUCCESS) return Fail(registryError("write", rc));
  }
  return Ok();
}

Status RemoveUninstallEntry() {
  const std::wstring path = WideFromUTF8(kUninstallEntryKey);
  const LSTATUS rc = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(registryError("delete", rc));
  return Ok();
}

}  // namespace connector
