// The browser window's platform pieces on Windows: Microsoft Edge (part of Windows 10 and 11),
// else Google Chrome, found where their installers register them; the process in a job object so
// that its helper processes end with it; a message box when neither is there.

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <cstdlib>
#include <string_view>
#include <thread>


#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/win_text.h"
#include "internal/shell/shell_browser_platform.h"

namespace shell::browser {
namespace {

constexpr const wchar_t* kDownloadPage = L"https://www.microsoft.com/edge/download";

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring envW(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return {};
  return std::wstring(buf, n);
}

// The program an installer registered under App Paths (the default value of the key).
std::wstring appPath(HKEY root, const wchar_t* exe) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof(buf);
  if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  std::wstring path(buf);
  // Some installers store the path in quotes.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  return path;
}

std::wstring findInstalled(const wchar_t* exe, const std::vector<std::wstring>& folders) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::wstring p = appPath(root, exe);
    if (!p.empty() && isFile(p)) return p;
  }
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    const std::wstring p = folder + L"\\" + exe;
    if (isFile(p)) return p;
  }
  return {};
}

class windowsProcess final : public BrowserProcess {
 public:
  windowsProcess(HANDLE process, HANDLE job) : process_(process), job_(job) {}
  ~windowsProcess() override {
    Kill();
    ::CloseHandle(process_);
    if (job_ != nullptr) ::CloseHandle(job_);
  }

  std::optional<int> Poll() override {
    if (exit_) return exit_;
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    exit_ = static_cast<int>(code);
    // Helpers left behind by a browser that ended go with it.
    if (job_ != nullptr) ::TerminateJobObject(job_, 1);
    return exit_;
  }

  void Kill() override {
    if (exit_) return;
    if (job_ != nullptr) ::TerminateJobObject(job_, 1);
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 5000);
    exit_ = -1;
  }

 private:
  HANDLE process_;
  HANDLE job_;
  std::optional<int> exit_;
};

}  // namespace

connector::Result<std::string> FindBrowser() {
  const std::wstring forced = envW(L"ELVO_BROWSER");
  if (!forced.empty()) {
    if (isFile(forced)) return connector::UTF8FromWide(forced);
    return connector::Failf("no web browser to show the window: ELVO_BROWSER names {}, which is not a program",
                            connector::UTF8FromWide(forced));
  }
  const std::wstring x86 = envW(L"ProgramFiles(x86)");
  const std::wstring pf = envW(L"ProgramFiles");
  const std::wstring local = envW(L"LOCALAPPDATA");
  auto under = [](const std::wstring& base, const wchar_t* rest) { return base.empty() ? base : base + rest; };
  std::wstring found = findInstalled(L"msedge.exe", {under(x86, L"\\Microsoft\\Edge\\Application"),
                                                     under(pf, L"\\Microsoft\\Edge\\Application")});
  if (found.empty()) {
    found = findInstalled(L"chrome.exe", {under(pf, L"\\Google\\Chrome\\Application"),
                                          under(x86, L"\\Google\\Chrome\\Application"),
                                          under(local, L"\\Google\\Chrome\\Application")});
  }
  if (found.empty()) {
    return connector::Fail("no web browser to show the window: neither Microsoft Edge nor Google Chrome is installed");
  }
  return connector::UTF8FromWide(found);
}

std::vector<std::string> PlatformFlags() { return {}; }

connector::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::Start(const std::string& program,
                                                                         const std::vector<std::string>& args, bool) {
  std::wstring commandLine = connector::WideFromUTF8(connector::BuildWindowsCommandLine(program, args));
  const std::wstring exe = connector::WideFromUTF8(program);
  // The browser's helper processes join the job and end with it.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &si, &pi)) {
    const DWORD err = ::GetLastError();
    if (job != nullptr) ::CloseHandle(job);
    return connector::Failf("start {}: {}", program, connector::WindowsErrorText(err));
  }
  if (job != nullptr && !::AssignProcessToJobObject(job, pi.hProcess)) {
    ::CloseHandle(job);
    job = nullptr;
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<BrowserProcess>(new windowsProcess(pi.hProcess, job));
}

connector::Result<std::string> MakeProfileDir() {
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return connector::Fail("create the browser profile folder: no temporary folder");
  auto suffix = RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  const std::wstring dir = std::wstring(tmp, n) + L"elvoconnect-window-" + connector::WideFromUTF8(*suffix);
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    return connector::Failf("create the browser profile folder: {}", connector::WindowsErrorText(::GetLastError()));
  }
  return connector::UTF8FromWide(dir);
}

connector::Result<std::string> RandomHex(size_t count) {
  std::string bytes(count, '\0');
  const NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return connector::Failf("read random bytes: status 0x{:08x}", static_cast<unsigned long>(st));
  return connector::HexLower(bytes);
}

void OpenExternal(const std::string& url) {
  // ShellExecuteW may take a while (it can start the handler); the caller does not wait for it.
  std::thread([wide = connector::WideFromUTF8(url)] {
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(co)) ::CoUninitialize();
  }).detach();
}

void ReportNoBrowser(const std::string&) {
  const int answer = ::MessageBoxW(
      nullptr,
      L"ElvoDental Connect shows its setup window in Microsoft Edge, which is not installed on this "
      L"computer (Google Chrome would do as well).\n\nOpen the Microsoft Edge download page now?",
      L"ElvoDental Connect", MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
  if (answer == IDYES) {
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ::ShellExecuteW(nullptr, L"open", kDownloadPage, nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(co)) ::CoUninitialize();
  }
}

}  // namespace shell::browser
