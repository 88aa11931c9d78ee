#include "tests/support/winsim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"

namespace testsupport {

namespace fs = std::filesystem;
using connector::Json;

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

std::string withBinFirst() {
  const char* old = std::getenv("PATH");
  return WinSim::BinDir() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

std::vector<Json> readJsonLines(const std::string& path) {
  std::vector<Json> out;
  auto text = connector::ReadFile(path);
  if (!text) return out;
  for (const auto& line : connector::Split(*text, '\n')) {
    if (connector::IsBlank(line)) continue;
    if (auto value = connector::ParseJSON(line)) out.push_back(*value);
  }
  return out;
}

}  // namespace

WinSim::WinSim(double timeoutScale)
    : path_("PATH", withBinFirst()),
      stateEnv_("WINSIM_STATE", state_.path()),
      timeoutScale_("WINSIM_TIMEOUT_SCALE", std::to_string(timeoutScale)) {}

WinSim::~WinSim() { StopAll(); }

std::string WinSim::BinDir() { return WINSIM_BIN_DIR; }

std::string WinSim::WinsimExe() { return fs::canonical(fs::path(BinDir()) / "sc.exe").string(); }

void WinSim::StopAll() const {
  auto run = connector::RunCaptured(WinsimExe(), {"stop-all"});
  if (!run || !run->Succeeded()) {
    ADD_FAILURE() << "winsim stop-all failed: " << (run ? run->output : run.error().message());
  }
}

connector::Result<connector::CapturedOutput> WinSim::Run(const std::string& tool,
                                                         const std::vector<std::string>& args) const {
  return connector::RunCaptured(tool, args);
}

Json WinSim::Services() const {
  auto text = connector::ReadFile(state_.Join("services.json"));
  if (!text) return Json::object();
  auto doc = connector::ParseJSON(*text);
  if (!doc || !doc->contains("services")) return Json::object();
  return (*doc)["services"];
}

std::optional<Json> WinSim::Service(const std::string& name) const {
  const Json services = Services();
  for (auto& [key, row] : services.items()) {
    if (connector::EqualFoldASCII(key, name) && !row.value("deletePending", false)) return row;
  }
  return std::nullopt;
}

int WinSim::ServicePid(const std::string& name) const {
  // Asks sc.exe, which also checks that the recorded process still lives.
  auto query = Sc({"query", name});
  if (!query || !query->Succeeded() || !connector::Contains(query->output, "RUNNING")) return 0;
  auto row = Service(name);
  return row ? row->value("pid", 0) : 0;
}

void WinSim::RegisterService(const std::string& name, const std::string& binPath, const std::string& startType) {
  Json doc = Json::object();
  if (auto text = connector::ReadFile(state_.Join("services.json"))) {
    if (auto parsed = connector::ParseJSON(*text)) doc = *parsed;
  }
  doc["services"][name] = Json{{"displayName", name}, {"binPath", binPath}, {"startType", startType}};
  ASSERT_TRUE(connector::WriteFile(state_.Join("services.json"), doc.dump(2), 0644));
}

void WinSim::StartService(const std::string& name) const {
  auto run = Sc({"start", name});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exitCode, 0) << run->output;
}

Json WinSim::loadInjections() const {
  auto text = connector::ReadFile(state_.Join("injections.json"));
  if (!text) return Json::object();
  auto doc = connector::ParseJSON(*text);
  return doc ? *doc : Json::object();
}

void WinSim::saveInjections(const Json& doc) const {
  ASSERT_TRUE(connector::WriteFile(state_.Join("injections.json"), doc.dump(2), 0644));
}

void WinSim::InjectFailure(const std::string& tool, const std::string& verb, const std::string& service, int code,
                           const std::optional<std::string>& output, int times) {
  Json doc = loadInjections();
  Json entry = {{"tool", tool}, {"code", code}};
  if (!verb.empty()) entry["verb"] = verb;
  if (!service.empty()) entry["service"] = service;
  if (output) entry["output"] = *output;
  if (times >= 0) entry["times"] = times;
  doc["failures"].push_back(entry);
  saveInjections(doc);
}

void WinSim::SetStartPending(const std::string& service) {
  Json doc = loadInjections();
  doc["startPending"].push_back(service);
  saveInjections(doc);
}

void WinSim::SetAsyncStop(const std::string& service) {
  Json doc = loadInjections();
  doc["asyncStop"].push_back(service);
  saveInjections(doc);
}

namespace {

void removeFromList(Json& doc, const std::string& key, const std::string& value) {
  if (!doc.contains(key) || !doc[key].is_array()) return;
  Json kept = Json::array();
  for (const auto& item : doc[key]) {
    if (!(item.is_string() && connector::EqualFoldASCII(item.get<std::string>(), value))) kept.push_back(item);
  }
  doc[key] = kept;
}

}  // namespace

void WinSim::HoldStop(const std::string& service) {
  Json doc = loadInjections();
  doc["heldStops"].push_back(service);
  saveInjections(doc);
}

void WinSim::ReleaseStop(const std::string& service) {
  Json doc = loadInjections();
  removeFromList(doc, "heldStops", service);
  saveInjections(doc);
}

void WinSim::HoldStart(const std::string& service) {
  Json doc = loadInjections();
  doc["heldStarts"].push_back(service);
  saveInjections(doc);
}

void WinSim::ReleaseStart(const std::string& service) {
  Json doc = loadInjections();
  removeFromList(doc, "heldStarts", service);
  saveInjections(doc);
}

void WinSim::HoldServiceOpen(const std::string& service) {
  Json doc = loadInjections();
  doc["openHandles"].push_back(service);
  saveInjections(doc);
}

void WinSim::CloseServiceHandles() {
  Json doc = loadInjections();
  doc.erase("openHandles");
  saveInjections(doc);
}

void WinSim::SetLanguage(const std::string& language) {
  Json doc = loadInjections();
  doc["language"] = language;
  saveInjections(doc);
}

void WinSim::ScanHold(const std::string& path) const {
  auto run = connector::RunCaptured(WinsimExe(), {"scan-hold", path});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Succeeded()) << "winsim scan-hold " << path << ": " << run->output;
}

std::string WinSim::ServiceState(const std::string& name) const {
  auto query = Sc({"query", name});
  if (!query || !query->Succeeded()) return "";
  for (const char* state : {"STOP_PENDING", "START_PENDING", "RUNNING", "STOPPED", "PAUSED"}) {
    if (connector::Contains(query->output, state)) return state;
  }
  return "?";
}

void WinSim::SetProcesses(const std::vector<std::string>& names) {
  Json doc = loadInjections();
  doc["processes"] = names;
  saveInjections(doc);
}

void WinSim::SetEhrApiNoListen(bool on) {
  Json doc = loadInjections();
  doc["ehrApiNoListen"] = on;
  saveInjections(doc);
}

void WinSim::LockFile(const std::string& path) {
  Json doc = loadInjections();
  doc["lockedFiles"].push_back(path);
  saveInjections(doc);
}

void WinSim::UnlockAll() {
  Json doc = loadInjections();
  doc.erase("lockedFiles");
  saveInjections(doc);
}

std::vector<WinSim::Invocation> WinSim::Invocations(const std::string& tool) const {
  std::vector<Invocation> out;
  for (const auto& record : readJsonLines(state_.Join("invocations.jsonl"))) {
    if (record.value("tool", "") != tool) continue;
    out.push_back({record.value("args", std::vector<std::string>{}), record.value("cwd", "")});
  }
  return out;
}

std::vector<Json> WinSim::ScriptResults() const { return readJsonLines(state_.Join("cmd-results.jsonl")); }

std::optional<Json> WinSim::WaitForScript(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto results = ScriptResults();
    if (results.size() >= count) return results[count - 1];
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string WinSim::ServiceLog(const std::string& name) const {
  auto text = connector::ReadFile(state_.Join("logs/" + name + ".log"));
  return text ? *text : std::string();
}

void WinSim::InstallToolCopy(const std::string& path) {
  ASSERT_TRUE(connector::MkdirAll(connector::ParentDir(path), 0755));
  std::error_code ec;
  fs::copy_file(WinsimExe(), path, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << "copy winsim to " << path << ": " << ec.message();
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  auto stat = connector::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace testsupport
