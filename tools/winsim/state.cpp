// The shared state folder: its lock, the service table, failure injection and recorded starts.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "tools/winsim/winsim.h"

namespace winsim {

using connector::EqualFoldASCII;
using connector::Fail;

int ExitByte(int code) {
  const int low = code & 0xff;
  return low == 0 && code != 0 ? 1 : low;
}

Result<std::string> StateDir() {
  const char* dir = std::getenv("WINSIM_STATE");
  if (dir == nullptr || *dir == '\0') {
    return connector::Fail("winsim: WINSIM_STATE is not set (it names the simulated machine's state folder)");
  }
  if (auto st = connector::MkdirAll(dir, 0755); !st) return Fail(st.error());
  return std::string(dir);
}

std::string StatePath(const std::string& name) {
  auto dir = StateDir();
  return dir ? connector::JoinPath(*dir, name) : name;
}

bool ShuttingDown() {
  std::error_code ec;
  return std::filesystem::exists(StatePath(kShutdownMarker), ec);
}

namespace {
// The lock is reentrant within one tool run (winsim is single-threaded): a second flock on a new
// descriptor of the same file would wait for ourselves.
int lockDepth = 0;
int lockFd = -1;
}  // namespace

StateLock::StateLock() {
  if (lockDepth++ > 0) return;
  lockFd = ::open(StatePath(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd >= 0) {
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StateLock::~StateLock() {
  if (--lockDepth > 0) return;
  if (lockFd >= 0) ::close(lockFd);  // closing releases the lock
  lockFd = -1;
}

Json LoadJson(const std::string& path, Json fallback) {
  auto text = connector::ReadFile(path);
  if (!text || connector::IsBlank(*text)) return fallback;
  auto value = connector::ParseJSON(*text);
  return value ? *value : fallback;
}

Status SaveJson(const std::string& path, const Json& value) {
  const std::string tmp = path + ".tmp";
  if (auto st = connector::WriteFile(tmp, value.dump(2) + "\n", 0644); !st) return st;
  return connector::RenameFile(tmp, path);
}

Status AppendJsonLine(const std::string& path, const Json& value) {
  auto file = connector::File::Open(path, connector::File::kWrite | connector::File::kCreate | connector::File::kAppend);
  if (!file) return Fail(file.error());
  if (auto st = file->WriteAll(value.dump() + "\n"); !st) return st;
  return file->Close();
}

void RecordInvocation(const std::string& tool, const std::vector<std::string>& args, Json extra) {
  char cwd[PATH_MAX];
  Json record = {{"tool", tool}, {"args", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  for (auto& [key, value] : extra.items()) record[key] = value;
  StateLock lock;
  (void)AppendJsonLine(StatePath("invocations.jsonl"), record);
}

// ---- service table -----------------------------------------------------------------------------

bool Service::Running() const { return pid > 0 && ProcessAlive(pid, startTicks); }

namespace {

Service fromJson(const std::string& name, const Json& j) {
  Service s;
  s.name = name;
  s.displayName = j.value("displayName", name);
  s.binPath = j.value("binPath", "");
  s.startType = j.value("startType", "demand");
  s.description = j.value("description", "");
  s.failureReset = j.value("failureReset", "");
  s.failureActions = j.value("failureActions", "");
  s.failureFlag = j.value("failureFlag", "");
  s.securityDescriptor = j.value("securityDescriptor", "");
  s.pid = j.value("pid", 0);
  s.startTicks = j.value("startTicks", uint64_t{0});
  s.startPending = j.value("startPending", false);
  s.everStarted = j.value("everStarted", false);
  s.deletePending = j.value("deletePending", false);
  s.stopPending = j.value("stopPending", false);
  return s;
}

Json toJson(const Service& s) {
  return Json{{"displayName", s.displayName},       {"binPath", s.binPath},
              {"startType", s.startType},           {"description", s.description},
              {"failureReset", s.failureReset},     {"failureActions", s.failureActions},
              {"failureFlag", s.failureFlag},       {"pid", s.pid},
              {"startTicks", s.startTicks},         {"startPending", s.startPending},
              {"everStarted", s.everStarted},       {"deletePending", s.deletePending},
              {"stopPending", s.stopPending},       {"securityDescriptor", s.securityDescriptor}};
}

}  // namespace

ServiceTable ServiceTable::Load() {
  ServiceTable table;
  const Json doc = LoadJson(StatePath("services.json"), Json::object());
  const Json services = doc.value("services", Json::object());
  for (auto& [name, row] : services.items()) {
    Service s = fromJson(name, row);
    // Its deletion completes now that it stopped, unless a program still holds the service open
    // (the Services window, injected as "openHandles").
    if (s.deletePending && !s.Active() && !InjectedListHas("openHandles", name)) continue;
    if (s.pid > 0 && !s.Running()) {
      s.pid = 0;
      s.startTicks = 0;
    }
    if (s.pid == 0) s.stopPending = false;
    table.services_.push_back(std::move(s));
  }
  return table;
}

Status ServiceTable::Save() const {
  Json services = Json::object();
  for (const auto& s : services_) services[s.name] = toJson(s);
  return SaveJson(StatePath("services.json"), Json{{"services", services}});
}

Service* ServiceTable::Find(const std::string& name) {
  for (auto& s : services_) {
    if (EqualFoldASCII(s.name, name)) return &s;
  }
  return nullptr;
}

void ServiceTable::Remove(const std::string& name) {
  std::erase_if(services_, [&](const Service& s) { return EqualFoldASCII(s.name, name); });
}

// ---- failure injection -----------------------------------------------------------------------

namespace {

std::string toolKey(std::string tool) {
  tool = connector::ToLowerASCII(tool);
  if (tool.size() > 4 && tool.ends_with(".exe")) tool.resize(tool.size() - 4);
  return tool;
}

}  // namespace

std::optional<Injected> TakeFailure(const std::string& tool, const std::string& verb, const std::string& service) {
  StateLock lock;
  const std::string path = StatePath("injections.json");
  Json doc = LoadJson(path, Json::object());
  if (!doc.contains("failures") || !doc["failures"].is_array()) return std::nullopt;
  Json& failures = doc["failures"];
  for (auto& entry : failures) {
    if (!entry.is_object()) continue;
    if (toolKey(entry.value("tool", "")) != toolKey(tool)) continue;
    if (entry.contains("verb") && !EqualFoldASCII(entry.value("verb", ""), verb)) continue;
    if (entry.contains("service") && !EqualFoldASCII(entry.value("service", ""), service)) continue;
    if (entry.contains("times")) {
      const int times = entry.value("times", 0);
      if (times <= 0) continue;
      entry["times"] = times - 1;
      (void)SaveJson(path, doc);
    }
    Injected injected;
    injected.code = entry.value("code", 1);
    if (entry.contains("output") && entry["output"].is_string()) injected.output = entry["output"].get<std::string>();
    return injected;
  }
  return std::nullopt;
}

Json InjectedValue(const std::string& key) {
  StateLock lock;
  const Json doc = LoadJson(StatePath("injections.json"), Json::object());
  return doc.contains(key) ? doc[key] : Json();
}

bool InjectedFlag(const std::string& key) {
  const Json value = InjectedValue(key);
  return value.is_boolean() && value.get<bool>();
}

bool InjectedListHas(const std::string& key, const std::string& value) {
  const Json list = InjectedValue(key);
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_string() && EqualFoldASCII(item.get<std::string>(), value)) return true;
  }
  return false;
}

}  // namespace winsim
