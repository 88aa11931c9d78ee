// tasklist, cloudflared.exe, OpenDentalAPIService.exe, powershell and explorer.exe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/timeutil.h"
#include "tools/winsim/winsim.h"

namespace winsim {
namespace {

using connector::EqualFoldASCII;

// Prints an injected outcome for the tool (and verb), if any; returns its exit status.
std::optional<int> injectedOutcome(const std::string& tool, const std::string& verb) {
  auto injected = TakeFailure(tool, verb, "");
  if (!injected) return std::nullopt;
  if (injected->output) fmt::print("{}", *injected->output);
  return ExitByte(injected->code);
}

// The image name of a service: the file name of its command line's program.
std::string imageName(const std::string& binPath) {
  const auto argv = connector::ParseWindowsCommandLine(binPath);
  if (argv.empty()) return "";
  const size_t slash = argv[0].find_last_of("/\\");
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

std::string taskRow(const std::string& name, long pid, const char* session, int sessionNo, const char* mem) {
  // tasklist cuts image names to the column width.
  return fmt::format("{:<25} {:>8} {:<16} {:>11} {:>12}\r\n", name.substr(0, 25), pid, session, sessionNo, mem);
}

void cloudflaredLog(const std::string& text) {
  fmt::print(stderr, "{} INF {}\n", connector::FormatRFC3339(connector::Clock::now()), text);
}

void cloudflaredError(const std::string& text) {
  fmt::print(stderr, "{} ERR {}\n", connector::FormatRFC3339(connector::Clock::now()), text);
}

// The tunnel client's event-log source, registered with its service and removed with it.
constexpr const char* kTunnelEventSource =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Cloudflared";

[[noreturn]] void waitForTermination() {
  for (;;) ::pause();
}

}  // namespace

int TasklistMain(const std::vector<std::string>& args) {
  if (auto dir = StateDir(); !dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  if (auto code = injectedOutcome("tasklist", "")) return *code;
  if (!args.empty()) {
    fmt::print("ERROR: Invalid argument/option - '{}'.\r\nType \"TASKLIST /?\" for usage.\r\n", args[0]);
    return 1;
  }

  std::string out = "\r\n";
  out += "Image Name                     PID Session Name        Session#    Mem Usage\r\n";
  out += "========================= ======== ================ =========== ============\r\n";
  out += taskRow("System Idle Process", 0, "Services", 0, "8 K");
  out += taskRow("System", 4, "Services", 0, "1,492 K");
  {
    StateLock lock;
    ServiceTable table = ServiceTable::Load();
    for (const auto& s : table.All()) {
      if (s.Running()) out += taskRow(imageName(s.binPath), s.pid, "Services", 0, "24,576 K");
    }
  }
  // Extra processes: names, or objects {"name": ..., "pid": ...}.
  const Json extra = InjectedValue("processes");
  long nextPid = 9000;
  if (extra.is_array()) {
    for (const auto& p : extra) {
      if (p.is_string()) {
        out += taskRow(p.get<std::string>(), nextPid += 4, "Console", 1, "65,536 K");
      } else if (p.is_object()) {
        out += taskRow(p.value("name", ""), p.value("pid", nextPid += 4), "Console", 1, "65,536 K");
      }
    }
  }
  fmt::print("{}", out);
  return 0;
}

bool RegistryKeyExists(const std::string& key) {
  StateLock lock;
  for (const auto& k : LoadJson(StatePath("registry.json"), Json::object()).value("keys", Json::array())) {
    if (k.is_string() && EqualFoldASCII(k.get<std::string>(), key)) return true;
  }
  return false;
}

void SetRegistryKey(const std::string& key, bool present) {
  StateLock lock;
  Json doc = LoadJson(StatePath("registry.json"), Json::object());
  Json kept = Json::array();
  for (const auto& k : doc.value("keys", Json::array())) {
    if (!(k.is_string() && EqualFoldASCII(k.get<std::string>(), key))) kept.push_back(k);
  }
  if (present) kept.push_back(key);
  doc["keys"] = kept;
  (void)SaveJson(StatePath("registry.json"), doc);
}

int RegMain(const std::vector<std::string>& args) {
  if (auto dir = StateDir(); !dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  RecordInvocation("reg.exe", args);
  if (args.size() < 2) {
    fmt::print("ERROR: Invalid syntax.\r\n");
    return 1;
  }
  const std::string verb = connector::ToLowerASCII(args[0]);
  const std::string& key = args[1];
  const bool force = args.size() == 3 && EqualFoldASCII(args[2], "/f");
  if (verb == "query" && args.size() == 2) {
    if (!RegistryKeyExists(key)) {
      fmt::print("ERROR: The system was unable to find the specified registry key or value.\r\n");
      return 1;
    }
    fmt::print("\r\n{}\r\n", key);
    return 0;
  }
  if ((verb == "add" || verb == "delete") && force) {
    if (verb == "delete" && !RegistryKeyExists(key)) {
      fmt::print("ERROR: The system was unable to find the specified registry key or value.\r\n");
      return 1;
    }
    SetRegistryKey(key, verb == "add");
    fmt::print("The operation completed successfully.\r\n");
    return 0;
  }
  fmt::print("ERROR: Invalid syntax.\r\n");
  return 1;
}

int CloudflaredMain(const std::string& self, const std::vector<std::string>& args) {
  if (auto dir = StateDir(); !dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  const std::string tokenFile = StatePath("cloudflared-token");
  if (args.size() >= 2 && args[0] == "service" && (args[1] == "install" || args[1] == "uninstall")) {
    if (auto code = injectedOutcome("cloudflared.exe", args[1])) return *code;
  }

  if (args.size() == 3 && args[0] == "service" && args[1] == "install") {
    const std::string& token = args[2];
    if (connector::IsBlank(token)) {
      cloudflaredError("Provided Tunnel token is not valid.");
      return 1;
    }
    cloudflaredLog("Installing cloudflared Windows service");
    StateLock lock;
    ServiceTable table = ServiceTable::Load();
    if (const Service* existing = table.Find("cloudflared"); existing != nullptr) {
      cloudflaredError(existing->deletePending
                           ? "Cannot install service: The specified service has been marked for deletion."
                           : "Cannot install service: service cloudflared already exists");
      return 1;
    }
    // Like the real tool keeps it in the registry, the token stays out of the command line.
    if (auto st = connector::WriteFile(tokenFile, token, 0600); !st) {
      cloudflaredError("Cannot save the tunnel token: " + st.error().message());
      return 1;
    }
    Service s;
    s.name = "cloudflared";
    s.displayName = "Cloudflared agent";
    s.binPath = connector::QuoteWindowsArg(self) + " tunnel run";
    s.startType = "auto";
    // The service comes first, then its event-log source; a source left by an earlier registration
    // makes the tool give up and delete the service it has just created.
    if (RegistryKeyExists(kTunnelEventSource)) {
      cloudflaredError("Cannot install event logger: Cloudflared registry key already exists");
      (void)connector::RemoveFile(tokenFile);
      return 1;
    }
    SetRegistryKey(kTunnelEventSource, true);
    table.Add(s);
    (void)table.Save();
    cloudflaredLog("Agent service for cloudflared installed successfully windowsServiceName=cloudflared");
    return 0;
  }

  if (args.size() == 2 && args[0] == "service" && args[1] == "uninstall") {
    cloudflaredLog("Uninstalling cloudflared agent service");
    StateLock lock;
    ServiceTable table = ServiceTable::Load();
    Service* s = table.Find("cloudflared");
    if (s == nullptr) {
      cloudflaredError("Cannot uninstall service: service cloudflared is not installed");
      return 1;
    }
    if (s->Active() || InjectedListHas("openHandles", s->name)) {
      s->deletePending = true;  // removed once it stops and nothing holds it open, as Windows does
    } else {
      table.Remove("cloudflared");
    }
    (void)table.Save();
    (void)connector::RemoveFile(tokenFile);
    SetRegistryKey(kTunnelEventSource, false);
    cloudflaredLog("Agent service for cloudflared was removed successfully");
    return 0;
  }

  if (args.size() == 2 && args[0] == "tunnel" && args[1] == "run") {
    if (!connector::FileExists(tokenFile)) {
      cloudflaredError("\"cloudflared tunnel run\" requires the ID or name of the tunnel to run or a token");
      return 1;
    }
    cloudflaredLog("Starting tunnel");
    cloudflaredLog("Registered tunnel connection connIndex=0 location=sim01 protocol=quic");
    waitForTermination();
  }

  if (args.size() == 1 && (args[0] == "--version" || args[0] == "version")) {
    fmt::print("cloudflared version 2026.11.2 (winsim)\n");
    return 0;
  }
  cloudflaredError("winsim cloudflared: unsupported command");
  return 1;
}

int EhrApiServiceMain(const std::vector<std::string>&) {
  const int port = static_cast<int>(EnvNumber("WINSIM_EHR_API_PORT", 30223));
  if (StateDir() && InjectedFlag("ehrApiNoListen")) {
    fmt::print("OpenDentalAPIService running without listening (injected)\n");
    std::fflush(stdout);
    waitForTermination();
  }

  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 16) != 0) {
    fmt::print(stderr, "OpenDentalAPIService: cannot listen on 127.0.0.1:{}: {}\n", port,
               connector::ErrnoText(errno));
    return 1;
  }
  fmt::print("OpenDentalAPIService listening on 127.0.0.1:{}\n", port);
  std::fflush(stdout);
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int conn = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A probe closes without sending; a client gets a small answer.
    pollfd pfd{conn, POLLIN, 0};
    if (::poll(&pfd, 1, 200) > 0) {
      char buf[4096];
      if (::read(conn, buf, sizeof buf) > 0) {
        static const char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
        (void)!::write(conn, kAnswer, sizeof kAnswer - 1);
      }
    }
    ::close(conn);
  }
}

int RecorderMain(const std::string& tool, const std::vector<std::string>& args) {
  if (auto dir = StateDir(); !dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  RecordInvocation(tool, args);
  if (auto code = injectedOutcome(tool, "")) return *code;
  return 0;
}

int ScanHoldMain(const std::vector<std::string>& args) {
  if (auto dir = StateDir(); !dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  if (args.size() != 1 || args[0].empty()) {
    fmt::print(stderr, "usage: winsim scan-hold <file>\n");
    return 1;
  }
  const std::string path = args[0];
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    fmt::print(stderr, "scan-hold: pipe: {}\n", connector::ErrnoText(errno));
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    fmt::print(stderr, "scan-hold: fork: {}\n", connector::ErrnoText(errno));
    return 1;
  }
  if (pid > 0) {
    // Returns once the hold is in place, so that the caller can rely on it.
    ::close(ready[1]);
    char status = 1;
    const ssize_t n = ::read(ready[0], &status, 1);
    return n == 1 && status == 0 ? 0 : 1;
  }

  ::close(ready[0]);
  ::setsid();
  // Whoever started us waits for our output to end; the hold outlives that.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  const auto report = [&](char status) {
    (void)!::write(ready[1], &status, 1);
    ::close(ready[1]);
  };
  // A file about to be written (a program's temporary copy) is there before its writer comes, so
  // that the hold covers the write; a program gets the execute bits it would have had.
  const bool program = path.find(".exe") != std::string::npos;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, program ? 0755 : 0600);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || watch < 0 || ::flock(fd, LOCK_SH) != 0 ||
      ::inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
    report(1);
    std::_Exit(1);
  }
  report(0);
  // Held until a program tries to rename, replace or delete the file (the file layer looks first,
  // opening it for reading), and let go right after that first try; or when the machine goes
  // down; at most a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline && !ShuttingDown()) {
    pollfd pfd{watch, POLLIN, 0};
    if (::poll(&pfd, 1, 50) > 0) {
      alignas(inotify_event) char buf[4096];
      if (::read(watch, buf, sizeof buf) > 0) break;
    }
  }
  std::_Exit(0);
}

int StopAllMain() {
  if (auto dir = StateDir(); !dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  {
    StateLock lock;
    if (!connector::WriteFile(StatePath(kShutdownMarker), "", 0644)) {
      fmt::print(stderr, "winsim: cannot mark the machine as shutting down\n");
      return 1;
    }
  }
  // From here on no service starts. What runs may still have started something just before (a
  // daemon restarting a service, a script it launched), so passes repeat until one finds nothing.
  for (int pass = 0; pass < 50; ++pass) {
    std::vector<Launched> victims;
    {
      StateLock lock;
      ServiceTable table = ServiceTable::Load();
      for (auto& s : table.All()) {
        if (s.Running()) victims.push_back({s.pid, s.startTicks, 0});
      }
      // Scripts still running (an update script waiting for a file, say).
      auto lines = connector::ReadFile(StatePath("invocations.jsonl"));
      for (const auto& line : connector::Split(lines ? *lines : "", '\n')) {
        auto record = connector::ParseJSON(line);
        if (record && record->contains("scriptPid")) {
          const pid_t pid = record->value("scriptPid", 0);
          const uint64_t ticks = record->value("scriptStartTicks", uint64_t{0});
          if (ticks != 0 && ProcessAlive(pid, ticks)) victims.push_back({pid, ticks, 0});
        }
      }
    }
    for (const auto& v : victims) TerminateProcess(v.pid, v.startTicks);
    StateLock lock;
    ServiceTable table = ServiceTable::Load();  // forgets what was only waiting to be deleted
    for (auto& s : table.All()) {
      if (s.Running()) continue;  // started before the mark and not yet seen: the next pass ends it
      s.pid = 0;
      s.startTicks = 0;
      s.startPending = false;
    }
    (void)table.Save();
    if (victims.empty()) break;
  }
  return 0;
}

}  // namespace winsim
