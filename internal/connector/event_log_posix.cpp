#include <cstdlib>

#include "internal/connector/event_log.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/jsonutil.h"

// The Linux host has no Event Log. The simulated machine stands in for it: the source's
// registration is the file eventlog-source.json in its state folder (WINSIM_STATE), and each event
// written through a registered source one JSON line of eventlog.jsonl. Without a simulated
// machine nothing is written.

namespace connector {
namespace {

std::string stateFile(const char* name) {
  const char* state = std::getenv("WINSIM_STATE");
  return state == nullptr || *state == '\0' ? std::string() : JoinPath(state, name);
}

}  // namespace

Status RegisterEventLogSource(const std::string& programPath) {
  const std::string path = stateFile("eventlog-source.json");
  if (path.empty()) return Ok();
  Json j = Json::object();
  j["source"] = kEventSourceName;
  j["log"] = "Application";
  j["EventMessageFile"] = programPath;
  j["TypesSupported"] = 7;
  return WriteFile(path, EncodeJSON(j) + "\n", 0644);
}

Status UnregisterEventLogSource() {
  const std::string path = stateFile("eventlog-source.json");
  if (path.empty()) return Ok();
  if (auto st = RemoveFile(path); !st && !st.error().Is(ErrorKind::NotFound)) return st;
  return Ok();
}

void ReportSystemEvent(EventID id, std::string_view message) {
  const std::string source = stateFile("eventlog-source.json");
  if (source.empty() || !FileExists(source)) return;
  Json j = Json::object();
  j["source"] = kEventSourceName;
  j["id"] = static_cast<uint32_t>(id);
  j["message"] = std::string(message);
  auto file = File::Open(stateFile("eventlog.jsonl"), File::kWrite | File::kCreate | File::kAppend, 0644);
  if (file) (void)file->WriteAll(EncodeJSON(j) + "\n");
}

}  // namespace connector
