// The browser window's platform pieces on Windows: Microsoft Edge (part of Windows 10 and 11),
// else Google Chrome, found only where installing them takes administrator rights; the process
// in a job object so that its helper processes end with it; a profile folder nobody else can
// open or swap; where neither browser is there, Microsoft Edge offered and installed.
//
// The window runs with administrator rights, so nothing it starts or reads may be changeable by
// the unelevated user: not the browser's program (so no per-user installs, no override from the
// environment), and not its profile (which steers what the browser does).

#include <windows.h>

#include <bcrypt.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winternl.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/connector/command.h"
#include "internal/connector/edge_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/win_text.h"
#include "internal/shell/shell_browser_platform.h"

namespace shell::browser {
namespace {

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program a machine-wide installer registered under App Paths (the key's default value), in
// the 64-bit and then the 32-bit view of the registry. Only administrators can write there; the
// same key under HKEY_CURRENT_USER is the user's and is not asked.
std::wstring appPath(const wchar_t* exe) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  for (DWORD view : {RRF_SUBKEY_WOW6464KEY, RRF_SUBKEY_WOW6432KEY}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof(buf);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ | view, nullptr, buf, &size) !=
        ERROR_SUCCESS) {
      continue;
    }
    std::wstring path(buf);
    // Some installers store the path in quotes.
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    if (!path.empty() && isFile(path)) return path;
  }
  return {};
}

// A Program Files folder as the system knows it (from the machine's registry, not from the
// environment, which the user can set).
std::wstring knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) out = path;
  ::CoTaskMemFree(path);
  return out;
}

std::wstring findInstalled(const wchar_t* exe, const wchar_t* folderUnderProgramFiles,
                           const std::vector<std::wstring>& programFiles) {
  if (std::wstring p = appPath(exe); !p.empty()) return p;
  for (const auto& base : programFiles) {
    if (base.empty()) continue;
    const std::wstring p = base + L"\\" + folderUnderProgramFiles + L"\\" + exe;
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
    // Helpers left behind by a browser that failed go with it. One that ended with 0 may have
    // handed the window to a copy of itself: its helpers are left alone until Kill.
    if (code != 0) endJob();
    return exit_;
  }

  void Kill() override {
    endJob();
    if (exit_) return;
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 5000);
    exit_ = -1;
  }

 private:
  void endJob() {
    if (job_ != nullptr && !jobEnded_) ::TerminateJobObject(job_, 1);
    jobEnded_ = true;
  }

 private:
  HANDLE process_;
  HANDLE job_;
  std::optional<int> exit_;
  bool jobEnded_ = false;
};

}  // namespace

connector::Result<std::string> FindBrowser() {
  const std::vector<std::wstring> programFiles = {knownFolder(FOLDERID_ProgramFilesX86),
                                                  knownFolder(FOLDERID_ProgramFilesX64)};
  std::wstring found = findInstalled(L"msedge.exe", L"Microsoft\\Edge\\Application", programFiles);
  if (found.empty()) found = findInstalled(L"chrome.exe", L"Google\\Chrome\\Application", programFiles);
  if (found.empty()) {
    return connector::Fail("no web browser to show the window: neither Microsoft Edge nor Google Chrome is installed");
  }
  return connector::UTF8FromWide(found);
}

std::vector<std::string> PlatformFlags() {
  return {
      // Started with administrator rights, Chromium-family browsers (Edge from a split token for
      // years, Chrome since version 138) start a copy of themselves without them, outside our job,
      // and end. The window is ours, shows only our page and needs the rights we started it with.
      "--do-not-de-elevate",
  };
}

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

namespace {

std::string ntStatusText(NTSTATUS status) { return connector::WindowsErrorText(::RtlNtStatusToDosError(status)); }

// Opens `name` inside the folder `root` (nullptr: `name` is a full NT path), never following a
// link or junction at its last element: a link is opened as itself.
NTSTATUS openAt(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options, PSECURITY_DESCRIPTOR security, HANDLE* out) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, security);
  IO_STATUS_BLOCK io{};
  return ::NtCreateFile(out, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                        disposition,
                        options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                        nullptr, 0);
}

struct handleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using uniqueHandle = std::unique_ptr<void, handleCloser>;

// Full access for the owner this process gives what it creates (the Administrators group when it
// runs elevated), for the folder and, inherited, everything in it; nobody else, and nothing
// inherited from the folder it is in.
class ownerOnlySecurity {
 public:
  connector::Status Init() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return lastError("open the process token");
    uniqueHandle tokenHolder(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
    owner_.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenOwner, owner_.data(), size, &size)) {
      return lastError("read the process token's owner");
    }
    PSID sid = reinterpret_cast<TOKEN_OWNER*>(owner_.data())->Owner;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return lastError("build the folder's access list");
    }
    return connector::Ok();
  }
  PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }

 private:
  static connector::Status lastError(std::string_view what) {
    return connector::Failf("{}: {}", what, connector::WindowsErrorText(::GetLastError()));
  }
  std::vector<unsigned char> owner_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
};

// The names in a folder, read through its handle.
DWORD listFolder(HANDLE folder, std::vector<std::wstring>& names) {
  alignas(8) static thread_local unsigned char buffer[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, kind, buffer, sizeof(buffer))) {
      const DWORD code = ::GetLastError();
      return code == ERROR_NO_MORE_FILES ? NO_ERROR : code;
    }
    kind = FileIdBothDirectoryInfo;
    for (size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.emplace_back(name);
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

DWORD deleteByHandle(HANDLE h, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    basic.FileAttributes &= ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof(basic));
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition)) ? NO_ERROR
                                                                                                 : ::GetLastError();
}

// Removes everything inside `folder`, opening each entry relative to the folder's handle and
// deciding by what that handle says: a link or junction is removed itself, never what it leads
// to, and no path is looked up twice. Returns the first failure.
DWORD removeContents(HANDLE folder, int depth) {
  // Deeper than any browser profile goes; stops a loop of our own making, should there be one.
  if (depth > 64) return ERROR_DIRECTORY;
  std::vector<std::wstring> names;
  DWORD first = listFolder(folder, names);
  for (const auto& name : names) {
    HANDLE raw = nullptr;
    const NTSTATUS status =
        openAt(folder, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, nullptr, &raw);
    if (!NT_SUCCESS(status)) {
      const DWORD code = ::RtlNtStatusToDosError(status);
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && first == NO_ERROR) first = code;
      continue;
    }
    uniqueHandle entry(raw);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    DWORD code = ::GetFileInformationByHandleEx(raw, FileAttributeTagInfo, &tag, sizeof(tag)) ? NO_ERROR
                                                                                              : ::GetLastError();
    const bool realFolder =
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (code == NO_ERROR && realFolder) code = removeContents(raw, depth + 1);
    if (code == NO_ERROR) code = deleteByHandle(raw, tag.FileAttributes);
    if (first == NO_ERROR) first = code;
  }
  return first;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

class windowsProfileDir final : public ProfileDir {
 public:
  windowsProfileDir(std::string path, std::wstring ntPath, HANDLE pin, BY_HANDLE_FILE_INFORMATION identity)
      : path_(std::move(path)), ntPath_(std::move(ntPath)), pin_(pin), identity_(identity) {}
  ~windowsProfileDir() override { closePin(); }

  const std::string& Path() const override { return path_; }

  connector::Status Remove() override {
    if (removed_) return connector::Ok();
    // The pin shares no delete access, which the removal needs; the folder opened again by its
    // path must be the very folder made at the start, or nothing is touched.
    closePin();
    HANDLE raw = nullptr;
    const NTSTATUS status = openAt(nullptr, ntPath_, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, &raw);
    if (!NT_SUCCESS(status)) {
      const DWORD code = ::RtlNtStatusToDosError(status);
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        removed_ = true;
        return connector::Ok();
      }
      return connector::Failf("remove the browser profile folder: {}", connector::WindowsErrorText(code));
    }
    uniqueHandle folder(raw);
    BY_HANDLE_FILE_INFORMATION now{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandle(raw, &now) ||
        !::GetFileInformationByHandleEx(raw, FileAttributeTagInfo, &tag, sizeof(tag)) || !sameFile(now, identity_) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // Not ours any more (renamed away and replaced): it is left alone.
      removed_ = true;
      return connector::Fail("remove the browser profile folder: the folder was replaced; left alone");
    }
    DWORD code = removeContents(raw, 0);
    if (code == NO_ERROR) code = deleteByHandle(raw, tag.FileAttributes);
    if (code != NO_ERROR) {
      return connector::Failf("remove the browser profile folder: {}", connector::WindowsErrorText(code));
    }
    removed_ = true;
    return connector::Ok();
  }

 private:
  void closePin() {
    if (pin_ != nullptr) ::CloseHandle(pin_);
    pin_ = nullptr;
  }

  std::string path_;
  std::wstring ntPath_;
  HANDLE pin_;
  BY_HANDLE_FILE_INFORMATION identity_;
  bool removed_ = false;
};

}  // namespace

connector::Result<std::unique_ptr<ProfileDir>> ProfileDir::Create() {
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return connector::Fail("create the browser profile folder: no temporary folder");
  auto suffix = RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  std::wstring dir(tmp, n);
  if (dir.back() != L'\\') dir += L'\\';
  dir += L"elvoconnect-window-" + connector::WideFromUTF8(*suffix);
  const std::wstring ntPath = L"\\??\\" + dir;

  ownerOnlySecurity security;
  if (auto st = security.Init(); !st) return std::unexpected(connector::Wrap("create the browser profile folder", st.error()));
  // Made with its access list and opened in one call, so there is no moment in which the
  // folder is someone else's or open to everyone. The handle stays open while the window runs:
  // sharing no delete access, it keeps the folder from being renamed and replaced (the user may
  // rename what is in the temporary folder, which is theirs).
  HANDLE pin = nullptr;
  const NTSTATUS status = openAt(nullptr, ntPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_CREATE, FILE_DIRECTORY_FILE, security.Descriptor(), &pin);
  if (!NT_SUCCESS(status)) {
    return connector::Failf("create the browser profile folder: {}", ntStatusText(status));
  }
  BY_HANDLE_FILE_INFORMATION identity{};
  if (!::GetFileInformationByHandle(pin, &identity)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(pin);
    return connector::Failf("create the browser profile folder: {}", connector::WindowsErrorText(code));
  }
  return std::unique_ptr<ProfileDir>(new windowsProfileDir(connector::UTF8FromWide(dir), ntPath, pin, identity));
}
connector::Result<std::string> RandomHex(size_t count) {
  std::string bytes(count, '\0');
  const NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return connector::Failf("read random bytes: status 0x{:08x}", static_cast<unsigned long>(st));
  return connector::HexLower(bytes);
}

namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
struct comRef {
  T* p = nullptr;
  comRef() = default;
  comRef(const comRef&) = delete;
  comRef& operator=(const comRef&) = delete;
  ~comRef() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  void** outVoid() { return reinterpret_cast<void**>(&p); }
};

// Opens a link (a web page, a mail link) the way the desktop would: the desktop's own shell, which
// runs unelevated in the user's session, starts the handler with its own rights. This program runs
// elevated, and a handler it looked up and started itself would come from the user's
// HKCU\Software\Classes, which that unelevated user may write: whatever is registered there would
// run as an administrator. The desktop shell is reached the documented way: its window among the
// shell windows, its view's background object, and that object's application (IShellDispatch2).
// Without a desktop shell (Explorer not running) nothing is opened.
HRESULT openThroughDesktopShell(const std::wstring& target) {
  comRef<IShellWindows> windows;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                  windows.outVoid());
  if (FAILED(hr)) return hr;
  VARIANT location;
  ::VariantInit(&location);
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  VARIANT none;
  ::VariantInit(&none);
  long hwnd = 0;
  comRef<IDispatch> desktop;
  hr = windows.p->FindWindowSW(&location, &none, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.out());
  if (hr != S_OK || desktop.p == nullptr) return FAILED(hr) ? hr : E_FAIL;
  comRef<IServiceProvider> provider;
  if (FAILED(hr = desktop.p->QueryInterface(IID_IServiceProvider, provider.outVoid()))) return hr;
  comRef<IShellBrowser> browser;
  if (FAILED(hr = provider.p->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.outVoid()))) return hr;
  comRef<IShellView> view;
  if (FAILED(hr = browser.p->QueryActiveShellView(view.out()))) return hr;
  comRef<IDispatch> background;
  if (FAILED(hr = view.p->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.outVoid()))) return hr;
  comRef<IShellFolderViewDual> folderView;
  if (FAILED(hr = background.p->QueryInterface(IID_IShellFolderViewDual, folderView.outVoid()))) return hr;
  comRef<IDispatch> application;
  if (FAILED(hr = folderView.p->get_Application(application.out()))) return hr;
  comRef<IShellDispatch2> shell;
  if (FAILED(hr = application.p->QueryInterface(IID_IShellDispatch2, shell.outVoid()))) return hr;

  BSTR file = ::SysAllocString(target.c_str());
  BSTR verb = ::SysAllocString(L"open");
  if (file == nullptr || verb == nullptr) {
    ::SysFreeString(file);
    ::SysFreeString(verb);
    return E_OUTOFMEMORY;
  }
  VARIANT args, dir, operation, show;
  for (VARIANT* v : {&args, &dir, &operation, &show}) ::VariantInit(v);
  operation.vt = VT_BSTR;
  operation.bstrVal = verb;
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  hr = shell.p->ShellExecute(file, args, dir, operation, show);
  ::SysFreeString(file);
  ::SysFreeString(verb);
  return hr;
}

void openOnItsOwnThread(std::wstring target) {
  // The desktop shell may take a while (it can start the handler); the caller does not wait for it.
  std::thread([target = std::move(target)] {
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    (void)openThroughDesktopShell(target);
    if (SUCCEEDED(co)) ::CoUninitialize();
  }).detach();
}

}  // namespace

void OpenExternal(const std::string& url) { openOnItsOwnThread(connector::WideFromUTF8(url)); }

connector::Result<bool> OfferBrowser(const std::string&, const std::string& installerURL) {
  // No page is opened instead: on a server without Edge the handler would be Internet Explorer,
  // whose enhanced security configuration blocks the download page.
  const std::wstring headless =
      L"On a computer without a desktop, install from a command prompt instead:\n"
      L"elvoconnect.exe install --setup-code CODE";
  const std::wstring missing =
      L"ElvoDental Connect shows its setup window in Microsoft Edge, which is not installed on this computer "
      L"(Windows Server 2016 and 2019 come without it; Google Chrome would do as well).";
  if (installerURL.empty()) {
    ::MessageBoxW(nullptr, (missing + L"\n\nInstall Microsoft Edge, then start setup again.\n\n" + headless).c_str(),
                  L"ElvoDental Connect", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    return false;
  }
  const int answer = ::MessageBoxW(
      nullptr,
      (missing + L"\n\nDownload Microsoft Edge from Microsoft and install it for this computer now? It takes a few "
                 L"minutes; the setup window opens when it is done.\n\n" + headless)
          .c_str(),
      L"ElvoDental Connect", MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
  if (answer != IDYES) return false;
  // Downloaded into a folder only this program's user (the administrators) can open, so that
  // nothing can swap the installer between its check and its run.
  auto folder = ProfileDir::Create();
  if (!folder) return std::unexpected(connector::Wrap("install Microsoft Edge", folder.error()));
  const std::string installer = (*folder)->Path() + "\\MicrosoftEdgeEnterpriseX64.msi";
  auto installed = connector::InstallEdgeForComputer(installerURL, installer);
  (void)(*folder)->Remove();
  if (!installed) return std::unexpected(connector::Wrap("install Microsoft Edge", installed.error()));
  return true;
}

}  // namespace shell::browser
