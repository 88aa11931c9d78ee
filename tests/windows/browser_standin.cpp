// A stand-in for Microsoft Edge in the Wine proofs of the setup window (scripts/windows-window-proof.sh).
// Wine has no Chromium-family browser, and none of them would behave under Wine as they do on an
// up-to-date Windows PC; this program does, at the level the setup program sees:
//
// - Started with administrator rights, Chrome and Edge (since version 138) start a copy of
//   themselves through the desktop shell, without those rights and outside the job object of
//   whoever started them, and end with exit code 0 within a second; `--do-not-de-elevate` turns
//   that off. This program does the same: without the switch (or, with ELVO_STANDIN_IGNORE_SWITCH=1,
//   even with it, as a browser that knows no such switch would) it starts a copy of itself whose
//   parent is explorer.exe (so it is in no job of ours) and ends with 0.
// - Whichever process stays does what the app window does: it follows the --app launch address,
//   keeps the session cookie, loads the page, opens a top-level window of the browser's class with
//   the page's title and the --window-size, opens the event stream and drives the bridge with the
//   calls of a script; when the program sends "close" it closes its window and ends.
//
// The bridge script (ELVO_STANDIN_SCRIPT names a JSON file; without it: IsWindows, then quit) is a
// list of steps:
//   {"call": "<method>", "args": [...]}                     call and wait for the answer
//   {"call": ..., "args": ..., "until": <value>, "tries": n, "pause": ms}
//                                                           repeat until the answer is that value
//   {"waitFile": "<path>"}                                  wait until the file exists
//   {"quit": true}                                          the page's quit
// `--keep-desktop=<file>` is a helper mode of the proof, see keepDesktop.
// Everything seen is written as JSON lines to <this program>.log beside it (or ELVO_STANDIN_LOG):
// the start (arguments, whether in a job, whether the copy), each answer, each event, the end.

#include <winsock2.h>
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

// Keys keep the order they arrived in, so the log shows the program's own order.
using Json = nlohmann::ordered_json;

namespace {

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::wstring envW(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n == 0 || n >= 4096 ? std::wstring() : std::wstring(buf, n);
}

std::wstring selfPath() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return std::wstring(buf, n);
}

// ---- the log -------------------------------------------------------------------------------------

std::mutex gLogMu;
std::wstring gLogPath;

void record(Json line) {
  line["pid"] = ::GetCurrentProcessId();
  const std::string text = line.dump() + "\n";
  std::lock_guard lock(gLogMu);
  // Opened for each line: two processes of the stand-in may write at once.
  HANDLE f = ::CreateFileW(gLogPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
}

// ---- leaving the job the way the browser does: a copy started through the desktop shell ----------

std::vector<DWORD> explorerPids() {
  std::vector<DWORD> found;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0) found.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snap);
  return found;
}

// Starts this program again with the same command line, as a child of explorer.exe.
std::optional<std::string> startCopyThroughShell() {
  // Windows always has its shell running, in no job of ours. Under Wine the proof runs a stand-in
  // for it (this program as explorer.exe with `--keep-desktop`), started from outside any job.
  HANDLE shell = nullptr;
  for (int i = 0; i < 100 && shell == nullptr; ++i) {
    for (DWORD pid : explorerPids()) {
      HANDLE h = ::OpenProcess(PROCESS_CREATE_PROCESS | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
      if (h == nullptr) continue;
      BOOL inJob = FALSE;
      ::IsProcessInJob(h, nullptr, &inJob);
      if (!inJob) {
        shell = h;
        break;
      }
      ::CloseHandle(h);
    }
    if (shell == nullptr) ::Sleep(50);
  }
  if (shell == nullptr) return "no explorer.exe outside a job to start the copy through";
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &shell, sizeof(shell), nullptr,
                              nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  std::wstring commandLine = ::GetCommandLineW();
  ::SetEnvironmentVariableW(L"ELVO_STANDIN_COPY", L"1");
  const std::wstring exe = selfPath();
  const BOOL ok = ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                                   &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(shell);
  if (!ok) return "cannot start the copy: error " + std::to_string(err);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return std::nullopt;
}

// ---- the window ------------------------------------------------------------------------------------

HWND gWindow = nullptr;
bool gMinimized = false;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      // Only a window that was minimised is "restored"; showing it the first time is not.
      if (wp == SIZE_MINIMIZED && !gMinimized) {
        gMinimized = true;
        record({{"what", "minimized"}});
      } else if (wp == SIZE_RESTORED && gMinimized) {
        gMinimized = false;
        record({{"what", "restored"}});
      }
      break;
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- the page --------------------------------------------------------------------------------------

struct launchAddress {
  int port = 0;
  std::string target;  // path and query
};

std::optional<launchAddress> parseApp(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  const size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return std::nullopt;
  launchAddress a;
  a.port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  a.target = url.substr(slash);
  return a.port > 0 ? std::optional(a) : std::nullopt;
}

class Page {
 public:
  Page(int port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {
    std::random_device rd;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) id_ += hex[rd() % 16];
  }

  // The event stream, on a thread of its own, until "close" or until it breaks.
  void OpenEvents() {
    events_ = std::thread([this] {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_read_timeout(30, 0);
      std::string pending;
      auto res = cli.Get("/__elvo/events?page=" + id_, httplib::Headers{{"Cookie", cookie_}},
                         [&](const char* data, size_t n) {
                           pending.append(data, n);
                           for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                             const std::string block = pending.substr(0, end);
                             pending.erase(0, end + 2);
                             if (!onBlock(block)) return false;
                           }
                           return true;
                         });
      record({{"what", "stream-ended"}, {"closed", closed_.load()}, {"status", res ? res->status : 0}});
      // The page's own rule: no stream, no window.
      finish();
    });
  }

  // A bound call and its answer.
  std::optional<Json> Call(const std::string& method, const Json& args) {
    const uint64_t id = ++nextId_;
    Json msg = {{"t", "call"}, {"id", id}, {"m", method}, {"a", args}};
    if (!post(msg.dump())) return std::nullopt;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return replies_.count(id) > 0 || closed_; });
    if (!replies_.count(id)) return std::nullopt;
    Json reply = replies_[id];
    replies_.erase(id);
    return reply;
  }

  bool Quit() { return post(R"({"t":"quit"})"); }

  bool Closed() const { return closed_; }

  void Join() {
    if (events_.joinable()) events_.join();
  }

 private:
  bool post(const std::string& body) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    auto res = cli.Post("/__elvo/message?page=" + id_, httplib::Headers{{"Cookie", cookie_}, {"Origin", origin}},
                        body, "text/plain;charset=UTF-8");
    const int status = res ? res->status : 0;
    if (status != 204) record({{"what", "post-refused"}, {"status", status}});
    return status == 204;
  }

  // One server-sent event block; false ends the stream.
  bool onBlock(const std::string& block) {
    std::string event = "message";
    std::string data;
    size_t start = 0;
    while (start <= block.size()) {
      size_t end = block.find('\n', start);
      if (end == std::string::npos) end = block.size();
      const std::string line = block.substr(start, end - start);
      if (line.rfind("event: ", 0) == 0) event = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data += line.substr(6);
      start = end + 1;
    }
    if (event == "close") {
      record({{"what", "close-event"}});
      finish();
      return false;
    }
    if (event != "message" || data.empty()) return true;
    Json msg = Json::parse(data, nullptr, false);
    if (msg.is_discarded()) {
      record({{"what", "bad-message"}, {"data", data}});
      return true;
    }
    if (msg.value("t", "") == "event") {
      record({{"what", "event"}, {"name", msg["n"]}, {"payload", msg["p"]}});
    } else if (msg.value("t", "") == "reply") {
      std::lock_guard lock(mu_);
      replies_[msg["id"].get<uint64_t>()] = msg;
      cv_.notify_all();
    }
    return true;
  }

  void finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (gWindow != nullptr) ::PostMessageW(gWindow, WM_CLOSE, 0, 0);
  }

  int port_;
  std::string cookie_;
  std::string id_;
  std::thread events_;
  std::atomic<uint64_t> nextId_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Json> replies_;
  std::atomic<bool> closed_{false};
};

std::string titleOf(const std::string& html) {
  const size_t open = html.find("<title>");
  const size_t close = html.find("</title>");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return html.substr(open + 7, close - open - 7);
}

// The page's script of calls.
void drive(Page& page, const Json& steps) {
  for (const auto& step : steps) {
    if (page.Closed()) return;
    if (step.contains("waitFile")) {
      const std::wstring file = wide(step["waitFile"].get<std::string>());
      while (!page.Closed() && ::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(100);
      record({{"what", "file-seen"}, {"file", step["waitFile"]}});
    } else if (step.contains("quit")) {
      record({{"what", "quit"}, {"ok", page.Quit()}});
      return;
    } else if (step.contains("call")) {
      const std::string method = step["call"];
      const Json args = step.value("args", Json::array());
      const int tries = step.value("tries", 1);
      for (int i = 0; i < tries; ++i) {
        auto reply = page.Call(method, args);
        if (!reply) {
          record({{"what", "no-answer"}, {"method", method}});
          return;
        }
        record({{"what", "answer"}, {"method", method}, {"reply", *reply}});
        if (!step.contains("until") || reply->value("v", Json()) == step["until"]) break;
        ::Sleep(step.value("pause", 1000));
      }
    }
  }
}

}  // namespace

// `--keep-desktop=<file>`: not a browser; run as explorer.exe from outside any job, it stands in
// for the desktop shell (and holds the session's desktop up) until the file exists.
int keepDesktop(const std::wstring& stopFile) {
  ::GetDesktopWindow();
  HWND keeper = ::CreateWindowExW(0, L"STATIC", L"desktop keeper", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  while (::GetFileAttributesW(stopFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    ::Sleep(100);
  }
  ::DestroyWindow(keeper);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring_view(argv[1]).starts_with(L"--keep-desktop=")) return keepDesktop(argv[1] + 15);
  gLogPath = envW(L"ELVO_STANDIN_LOG");
  if (gLogPath.empty()) {
    gLogPath = selfPath();
    gLogPath = gLogPath.substr(0, gLogPath.size() - 4) + L".log";
  }
  std::string app;
  std::string profile;
  bool noDeElevate = false;
  int width = 800;
  int height = 600;
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) {
    const std::string a = utf8(argv[i]);
    args.push_back(a);
    if (a.rfind("--app=", 0) == 0) app = a.substr(6);
    if (a.rfind("--user-data-dir=", 0) == 0) profile = a.substr(16);
    if (a == "--do-not-de-elevate") noDeElevate = true;
    if (a.rfind("--window-size=", 0) == 0) std::sscanf(a.c_str() + 14, "%d,%d", &width, &height);
  }
  BOOL inJob = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob);
  const bool copy = envW(L"ELVO_STANDIN_COPY") == L"1";
  record({{"what", "start"}, {"args", args}, {"inJob", inJob != FALSE}, {"copy", copy}});

  // The relaunch without administrator rights.
  const bool ignoresSwitch = envW(L"ELVO_STANDIN_IGNORE_SWITCH") == L"1";
  if (!copy && (!noDeElevate || ignoresSwitch)) {
    if (auto problem = startCopyThroughShell()) {
      record({{"what", "relaunch-failed"}, {"error", *problem}});
      return 0;
    }
    record({{"what", "relaunched"}, {"exit", 0}});
    return 0;
  }

  auto launch = parseApp(app);
  if (!launch) {
    record({{"what", "bad-app-url"}, {"app", app}});
    return 3;
  }
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  httplib::Client cli("127.0.0.1", launch->port);
  cli.set_follow_location(false);
  auto first = cli.Get(launch->target);
  const std::string setCookie = first ? first->get_header_value("Set-Cookie") : "";
  record({{"what", "launch"},
          {"status", first ? first->status : 0},
          {"location", first ? first->get_header_value("Location") : ""},
          {"cookieFlags", setCookie.substr(setCookie.find(';') == std::string::npos ? 0 : setCookie.find(';'))}});
  if (!first || first->status != 303 || setCookie.empty()) return 4;
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  auto index = cli.Get(first->get_header_value("Location"), httplib::Headers{{"Cookie", cookie}});
  const std::string html = index ? index->body : "";
  const std::string title = titleOf(html);
  record({{"what", "page"},
          {"status", index ? index->status : 0},
          {"title", title},
          {"bridge", html.find("readOnly('backend'") != std::string::npos},
          {"policy", index ? index->get_header_value("Content-Security-Policy") : ""}});
  if (!index || index->status != 200) return 5;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  ::RegisterClassExW(&wc);
  gWindow = ::CreateWindowExW(0, wc.lpszClassName, wide(title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, width, height, nullptr, nullptr, wc.hInstance, nullptr);
  ::ShowWindow(gWindow, SW_SHOWNORMAL);
  RECT r{};
  ::GetWindowRect(gWindow, &r);
  record({{"what", "window"}, {"title", title}, {"width", r.right - r.left}, {"height", r.bottom - r.top}});
  if (envW(L"ELVO_STANDIN_MINIMIZE") == L"1") ::ShowWindow(gWindow, SW_MINIMIZE);

  Page page(launch->port, cookie);
  page.OpenEvents();
  Json steps = Json::array({Json{{"call", "IsWindows"}}, Json{{"quit", true}}});
  if (const std::wstring script = envW(L"ELVO_STANDIN_SCRIPT"); !script.empty()) {
    std::ifstream in{std::filesystem::path(script)};
    steps = Json::parse(in, nullptr, false);
    if (steps.is_discarded()) {
      record({{"what", "bad-script"}});
      steps = Json::array({Json{{"quit", true}}});
    }
  }
  std::thread driver([&] { drive(page, steps); });

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  gWindow = nullptr;
  driver.join();
  page.Join();
  record({{"what", "exit"}, {"profile", profile}});
  return 0;
}
