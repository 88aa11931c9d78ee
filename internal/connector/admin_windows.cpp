#include <windows.h>

#include <bcrypt.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <winnetwk.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/connector/admin.h"
#include "internal/connector/command.h"
#include "internal/connector/known_folder_windows.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/strings.h"
#include "internal/connector/win_text.h"

namespace connector {

std::string DefaultInstallRoot() {
  const std::string programData = KnownFolderPath(FOLDERID_ProgramData);
  if (programData.empty()) return WindowsDefaultInstallRoot(std::nullopt);
  return WindowsDefaultInstallRoot(programData);
}

// A fixed path on purpose: only an administrator may create files in System32.
bool IsRunningAsAdmin() {
  const wchar_t* probe = L"C:\\Windows\\System32\\elvoconnect-admin-test.tmp";
  int fd = -1;
  if (::_wsopen_s(&fd, probe, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0 ||
      fd < 0) {
    return false;
  }
  ::_close(fd);
  ::DeleteFileW(probe);  // a failed delete is harmless: the next elevated start truncates it
  return true;
}

TokenRights CurrentTokenRights() {
  TokenRights rights;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size)) {
      rights.elevated = elevation.TokenIsElevated != 0;
    }
    ::CloseHandle(token);
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &administrators)) {
    // A group that is there for denying only does not count as membership.
    BOOL member = FALSE;
    if (::CheckTokenMembership(nullptr, administrators, &member)) rights.administrator = member != FALSE;
    ::FreeSid(administrators);
  }
  return rights;
}

Relaunch RelaunchAsAdmin(const std::string& program, const std::vector<std::string>& args) {
  const std::wstring file = WideFromUTF8(ProgramPathForElevation(program));
  const std::wstring parameters = WideFromUTF8(BuildRelaunchParameters(args));
  // Started in the system folder: the folder this copy runs in may be a drive letter the elevated
  // copy does not have.
  wchar_t system[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // The process handle tells that the copy really started; Windows' own error boxes stay away,
  // since the program says itself what went wrong.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = n > 0 && n <= MAX_PATH ? system : nullptr;
  info.nShow = SW_SHOWNORMAL;
  const BOOL started = ::ShellExecuteExW(&info);
  const DWORD err = started ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(co)) ::CoUninitialize();
  if (!started) {
    // No at the prompt, or a policy that answers No for the user (standard users where
    // elevation requests are denied automatically).
    if (err == ERROR_CANCELLED || err == ERROR_ACCESS_DENIED) {
      return Relaunch{RelaunchOutcome::Refused, WindowsErrorText(err)};
    }
    return Relaunch{RelaunchOutcome::Failed, fmt::format("start {}: {}", UTF8FromWide(file), WindowsErrorText(err))};
  }
  if (info.hProcess == nullptr) {
    return Relaunch{RelaunchOutcome::Failed, fmt::format("start {}: Windows started no process", UTF8FromWide(file))};
  }
  ::CloseHandle(info.hProcess);
  return Relaunch{RelaunchOutcome::Started, ""};
}

namespace {

// "X:" of a drive-letter path, or nothing.
std::optional<std::wstring> driveRoot(const std::wstring& path) {
  if (path.size() < 2 || path[1] != L':') return std::nullopt;
  const wchar_t letter = path[0];
  if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return std::nullopt;
  return std::wstring{letter, L':', L'\\'};
}

bool isShareName(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return true;
  return path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
}

}  // namespace

std::string ProgramPathForElevation(const std::string& program) {
  const std::wstring wide = WideFromUTF8(program);
  const auto root = driveRoot(wide);
  if (!root || ::GetDriveTypeW(root->c_str()) != DRIVE_REMOTE) return program;
  std::vector<unsigned char> buffer(2048);
  DWORD size = static_cast<DWORD>(buffer.size());
  DWORD rc = ::WNetGetUniversalNameW(wide.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
  if (rc == ERROR_MORE_DATA) {
    buffer.resize(size);
    rc = ::WNetGetUniversalNameW(wide.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
  }
  if (rc != NO_ERROR) return program;
  const auto* info = reinterpret_cast<const UNIVERSAL_NAME_INFOW*>(buffer.data());
  if (info->lpUniversalName == nullptr || *info->lpUniversalName == L'\0') return program;
  return UTF8FromWide(info->lpUniversalName);
}

bool IsOnNetwork(const std::string& program) {
  const std::wstring wide = WideFromUTF8(program);
  if (isShareName(wide)) return true;
  const auto root = driveRoot(wide);
  return root && ::GetDriveTypeW(root->c_str()) == DRIVE_REMOTE;
}

Result<std::string> CopyToAdministratorsOnlyFolder(const std::string& program) {
  wchar_t windows[MAX_PATH + 1];
  const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return Fail("copy the program to a local folder: no Windows folder");
  unsigned char random[8];
  if (::BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    return Fail("copy the program to a local folder: no random name");
  }
  const std::wstring folder = std::wstring(windows, n) + L"\\Temp\\elvoconnect-setup-" +
                              WideFromUTF8(HexLower(std::string_view(reinterpret_cast<const char*>(random), sizeof(random))));
  // Owned by the Administrators group; the system and the administrators alone may open it and
  // what is put in it, whatever the temporary folder above lets its users do.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                             SDDL_REVISION_1, &descriptor, nullptr)) {
    return Failf("copy the program to a local folder: {}", WindowsErrorText(::GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const BOOL made = ::CreateDirectoryW(folder.c_str(), &attributes);
  const DWORD madeErr = made ? ERROR_SUCCESS : ::GetLastError();
  ::LocalFree(descriptor);
  if (!made) return Failf("copy the program to a local folder: create {}: {}", UTF8FromWide(folder), WindowsErrorText(madeErr));
  const std::wstring copy = folder + L"\\elvoconnect.exe";
  if (!::CopyFileW(WideFromUTF8(program).c_str(), copy.c_str(), TRUE)) {
    const DWORD err = ::GetLastError();
    ::RemoveDirectoryW(folder.c_str());
    return Failf("copy the program to a local folder: copy {}: {}", program, WindowsErrorText(err));
  }
  return UTF8FromWide(copy);
}

void RemoveLocalCopy(const std::string& copy) {
  const std::wstring file = WideFromUTF8(copy);
  ::DeleteFileW(file.c_str());
  const size_t sep = file.find_last_of(L'\\');
  if (sep != std::wstring::npos) ::RemoveDirectoryW(file.substr(0, sep).c_str());
}

}  // namespace connector
