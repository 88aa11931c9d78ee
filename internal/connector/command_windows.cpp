// Process creation and the loopback probe on Windows. Every console tool is started hidden and
// without a console window (only the file manager is meant to be seen); the system's tools are
// taken from the system's folders, anything else by name is found on PATH with PATHEXT but never in
// the current folder; each gets a command line quoted so that its own parser gets back exactly our
// arguments.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/connector/command.h"
#include "internal/connector/command_windows.h"
#include "internal/connector/timing.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

// ---- environment -------------------------------------------------------------------------------

std::wstring getEnv(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written);
  return value;
}

// ---- handles -------------------------------------------------------------------------------

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// ---- finding the tool ------------------------------------------------------------------------

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool hasFolderPart(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

bool isAbsoluteFolder(const std::wstring& dir) {
  // "C:\x" or a UNC path "\\server\share"; anything else would be read relative to the current
  // folder, which is exactly where a planted tool must not be picked up from.
  if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/');
}

std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = list.substr(start, end - start);
    // PATH entries may be quoted when they hold a semicolon-free path with spaces.
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

std::vector<std::wstring> executableExtensions() {
  std::wstring pathext = getEnv(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> exts;
  for (auto& ext : splitList(pathext)) {
    if (ext.front() != L'.') ext.insert(ext.begin(), L'.');
    exts.push_back(ext);
  }
  return exts;
}

bool endsWithExtension(const std::wstring& name, const std::vector<std::wstring>& exts) {
  for (const auto& ext : exts) {
    if (name.size() > ext.size() &&
        ::CompareStringOrdinal(name.c_str() + name.size() - ext.size(), static_cast<int>(ext.size()),
                               ext.c_str(), static_cast<int>(ext.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

std::vector<std::wstring> candidatesFor(const std::wstring& base, const std::vector<std::wstring>& exts) {
  if (endsWithExtension(base, exts)) return {base};
  std::vector<std::wstring> out;
  for (const auto& ext : exts) out.push_back(base + ext);
  return out;
}

// The system folder (C:\Windows\System32) and the Windows folder, as the system reports them.
Result<std::string> systemFolder(UINT(WINAPI* query)(LPWSTR, UINT), std::string_view what) {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = query(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return Failf("cannot find the {} folder: {}", what, WindowsErrorText(::GetLastError()));
  return UTF8FromWide(std::wstring_view(buf, n));
}

Result<std::wstring> lookPath(const std::string& name) {
  const std::wstring wide = WideFromUTF8(name);
  if (!hasFolderPart(name)) {
    // The system's own tools come from the system's folders and nowhere else: the program runs
    // them elevated or as SYSTEM, and PATH may hold a folder an ordinary user can write to.
    auto system = systemFolder(::GetSystemDirectoryW, "system");
    if (!system) return Fail(system.error());
    auto windows = systemFolder(::GetSystemWindowsDirectoryW, "Windows");
    if (!windows) return Fail(windows.error());
    if (auto tool = SystemToolPath(name, *system, *windows)) return WideFromUTF8(*tool);
  }
  const auto exts = executableExtensions();
  if (hasFolderPart(name)) {
    // A name with a folder part is used unchanged; only a missing extension is filled in.
    for (const auto& candidate : candidatesFor(wide, exts)) {
      if (isFile(candidate)) return candidate;
    }
    return wide;  // let process creation report what is wrong with it
  }
  if (!name.empty()) {
    for (const auto& dir : splitList(getEnv(L"PATH"))) {
      if (!isAbsoluteFolder(dir)) continue;
      std::wstring base = dir;
      if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
      base += wide;
      for (const auto& candidate : candidatesFor(base, exts)) {
        if (isFile(candidate)) return candidate;
      }
    }
  }
  return Failf("exec: \"{}\": executable file not found in %PATH%", name);
}

Error startError(const std::wstring& path, DWORD code) {
  return Error(fmt::format("fork/exec {}: {}", UTF8FromWide(path), WindowsErrorText(code)));
}

// A process attribute list that lets the child inherit exactly the given handles.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_ = std::make_unique<char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) != 0;
    if (ok_) {
      initialised_ = true;
      ok_ = ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
  }
  ~InheritList() {
    if (initialised_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
  bool initialised_ = false;
};

// The hidden attributes: no window shown, and no console window created for console tools.
void applyHiddenAttrs(STARTUPINFOW& si, DWORD& flags) {
  si.dwFlags |= STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  flags |= CREATE_NO_WINDOW;
}

}  // namespace

Error ExitError(const CapturedOutput& run) {
  return Error(fmt::format("exit status {}", static_cast<uint32_t>(run.exitCode)));
}

bool ExitedWithWindowsError(const CapturedOutput& run, uint32_t code) {
  return code != 0 && static_cast<uint32_t>(run.exitCode) == code;
}

namespace {

bool isValidUTF8(std::string_view s) {
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

}  // namespace

// Console tools (sc.exe, tasklist, the system's own messages) write to a pipe in the OEM code page,
// whatever ours is. Text that is already UTF-8 (ASCII, or tools that write UTF-8) stays as it is;
// anything else is read as OEM text and turned into UTF-8 before it is logged or parsed.
std::string ConsoleOutputToUTF8(std::string text) {
  if (text.empty() || isValidUTF8(text)) return text;
  const int size = ::MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return text;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return UTF8FromWide(wide);
}

Result<std::string> ReadToEnd(void* handle) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(static_cast<HANDLE>(handle), buf, sizeof buf, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return out;  // the writer closed: the normal end
      // Output cut short is not the tool's whole answer; acting on half of it would be wrong.
      return Fail(Error(WindowsErrorText(code)));
    }
    // A read of nothing is the writer's empty write, not the end: only a closed pipe ends it.
    out.append(buf, n);
  }
}

Result<CapturedOutput> RunCaptured(const std::string& name, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
  auto path = lookPath(name);
  if (!path) return Fail(path.error());

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle readEnd;
  UniqueHandle writeEnd;
  if (!::CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 0)) {
    return Fail(startError(*path, ::GetLastError()));
  }
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return Fail(startError(*path, ::GetLastError()));

  // Only the pipe and NUL are inherited, not whatever else this process holds open.
  InheritList inherit({writeEnd.get(), nul.get()});
  if (!inherit.ok()) return Fail(startError(*path, ::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = inherit.get();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (options.hidden) applyHiddenAttrs(si.StartupInfo, flags);

  std::wstring commandLine = WideFromUTF8(BuildWindowsCommandLine(name, args));
  const std::wstring dir = WideFromUTF8(options.workingDir);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return Fail(startError(*path, ::GetLastError()));
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  writeEnd.reset();  // the child holds the only writer now, so end-of-pipe means it is done
  nul.reset();

  auto output = ReadToEnd(readEnd.get());
  ::WaitForSingleObject(process.get(), INFINITE);
  if (!output) return Fail(Error(fmt::format("read output of {}: {}", UTF8FromWide(*path), output.error().message())));
  CapturedOutput result;
  result.output = ConsoleOutputToUTF8(std::move(*output));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return Fail(Error(fmt::format("wait {}: {}", UTF8FromWide(*path), WindowsErrorText(::GetLastError()))));
  }
  result.exitCode = static_cast<int>(code);
  return result;
}

Status StartDetached(const std::string& name, const std::vector<std::string>& args,
                     const ProcessOptions& options) {
  auto path = lookPath(name);
  if (!path) return Fail(path.error());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_NEW_PROCESS_GROUP;
  if (options.hidden) applyHiddenAttrs(si, flags);

  std::wstring commandLine = WideFromUTF8(BuildWindowsCommandLine(name, args));
  const std::wstring dir = WideFromUTF8(options.workingDir);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return Fail(startError(*path, ::GetLastError()));
  }
  // Nobody watches the tool: both handles are let go at once.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

bool IsTCPPortListening(int port) {
  if (port <= 0 || port > 65535) return false;
  static std::once_flag winsockOnce;
  static bool winsockReady = false;
  std::call_once(winsockOnce, [] {
    WSADATA data{};
    winsockReady = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  if (!winsockReady) return false;

  SOCKET sock = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return false;
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{sock};

  u_long nonBlocking = 1;
  if (::ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;

  // select rather than WSAPoll: older WSAPoll does not report a refused connect.
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(timing().portProbeTimeout);
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<long>(timeout.count() % 1000000);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock, &writable);
  FD_SET(sock, &failed);
  if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
  if (FD_ISSET(sock, &failed)) return false;
  int soError = 0;
  int len = sizeof soError;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) return false;
  return soError == 0;
}

}  // namespace connector
