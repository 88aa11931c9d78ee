#pragma once

// winsim: the Windows tools the connector drives (sc.exe, tasklist, cmd.exe, cloudflared.exe, the
// EHR's API service, powershell, explorer.exe), simulated on a POSIX host. All of them share one
// state folder named by WINSIM_STATE; see README.md for its layout.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"

namespace winsim {

using connector::Json;
using connector::Result;
using connector::Status;

// What a simulated tool prints and the Windows code it ends with. The process exits with
// ExitByte(code), but callers read the code from the printed text, as they do on Windows.
struct ToolResult {
  int code = 0;
  std::string output;
};

// POSIX exit statuses hold one byte: the low byte of the Windows code, or 1 when that byte is 0
// (so that no failure ever looks like success).
int ExitByte(int code);

// ---- state folder ------------------------------------------------------------------------------

// The folder named by WINSIM_STATE (created when missing); an error when the variable is unset.
Result<std::string> StateDir();
std::string StatePath(const std::string& name);  // a file in the state folder

// "winsim stop-all" leaves this file in the state folder; from then on no service starts.
inline constexpr const char* kShutdownMarker = "shutdown";
bool ShuttingDown();

// Holds the state folder's lock file for its lifetime (reentrant), so that concurrent tools see whole updates.
class StateLock {
 public:
  StateLock();
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

// A JSON file of the state folder; a missing or empty file reads as `fallback`.
Json LoadJson(const std::string& path, Json fallback);
Status SaveJson(const std::string& path, const Json& value);  // atomic replace
Status AppendJsonLine(const std::string& path, const Json& value);

// Records how a tool was started (tool name, arguments, working folder) in invocations.jsonl.
void RecordInvocation(const std::string& tool, const std::vector<std::string>& args, Json extra = Json::object());

// ---- the service table (services.json) ---------------------------------------------------------

struct Service {
  std::string name;
  std::string displayName;
  std::string binPath;
  std::string startType = "demand";  // boot, system, auto, demand, disabled, delayed-auto
  std::string description;
  std::string failureReset;
  std::string failureActions;
  std::string failureFlag;
  // The service's own security descriptor as `sc sdset` took it; empty: the one Windows gives a new
  // service.
  std::string securityDescriptor;
  pid_t pid = 0;              // the service process while it runs
  uint64_t startTicks = 0;    // its start time, so that a reused pid is not taken for it
  bool startPending = false;  // start accepted, but no process came up (injected)
  bool everStarted = false;
  bool deletePending = false;  // deleted while running: gone once it stops
  bool stopPending = false;    // asked to stop and still running (injected "asyncStop", "heldStops")

  bool Running() const;  // the process is alive
  bool Active() const { return Running() || startPending; }
};

class ServiceTable {
 public:
  // Loads services.json and forgets services whose deletion waited for them to stop.
  static ServiceTable Load();
  Status Save() const;

  Service* Find(const std::string& name);  // service names ignore letter case, as on Windows
  void Add(Service service) { services_.push_back(std::move(service)); }
  void Remove(const std::string& name);
  std::vector<Service>& All() { return services_; }

 private:
  std::vector<Service> services_;
};

// ---- failure injection (injections.json) -------------------------------------------------------

// An injected outcome for a tool run: the Windows code and, when given, the exact text to print.
struct Injected {
  int code = 0;
  std::optional<std::string> output;
};

// The first matching entry of "failures" (tool, and when given verb and service), consuming one of
// its "times" when it has a count.
std::optional<Injected> TakeFailure(const std::string& tool, const std::string& verb, const std::string& service);
bool InjectedFlag(const std::string& key);                        // a true boolean member
bool InjectedListHas(const std::string& key, const std::string& value);  // a member of a string list
Json InjectedValue(const std::string& key);                       // null when absent

// ---- processes ---------------------------------------------------------------------------------

// The start time of a live process (0 when it does not exist or is a zombie).
uint64_t ProcessStartTicks(pid_t pid);
bool ProcessAlive(pid_t pid, uint64_t startTicks);

struct Launched {
  pid_t pid = 0;
  uint64_t startTicks = 0;
  int err = 0;  // errno of a start that failed (ENOENT for a missing program)
};

// Starts argv (argv[0] a host path, not searched) detached in its own session, stdin from
// /dev/null, output appended to logPath.
Launched LaunchDetached(const std::vector<std::string>& argv, const std::string& logPath,
                                const std::string& workingDir);

// Sends SIGTERM to the process and its group, waits up to the stop time-out, then SIGKILL.
void TerminateProcess(pid_t pid, uint64_t startTicks);

double EnvNumber(const char* name, double fallback);

// The path this program was started under (argv[0] made absolute, or found on PATH), without
// resolving links, so that a copy or link named like a tool keeps that name.
std::string SelfPath(const char* argv0);

// ---- the tools ---------------------------------------------------------------------------------

ToolResult RunSc(const std::vector<std::string>& args);
int CmdMain(const std::vector<std::string>& args);
// reg.exe query|add|delete <key> (add and delete with /f): keys only, kept in registry.json.
int RegMain(const std::vector<std::string>& args);
bool RegistryKeyExists(const std::string& key);
void SetRegistryKey(const std::string& key, bool present);
int TasklistMain(const std::vector<std::string>& args);
int CloudflaredMain(const std::string& self, const std::vector<std::string>& args);
int EhrApiServiceMain(const std::vector<std::string>& args);
int RecorderMain(const std::string& tool, const std::vector<std::string>& args);
// Ends every service process and running script of the state folder (test teardown).
int StopAllMain();
// A real-time virus scanner's hold on one file: a shared advisory lock (the host's stand-in for an
// open without delete sharing) from a detached process, let go after the first try to rename,
// replace or delete the file. Returns once the hold is in place.
int ScanHoldMain(const std::vector<std::string>& args);

}  // namespace winsim
