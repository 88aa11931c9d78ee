#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/connector/command.h"
#include "internal/connector/jsonutil.h"
#include "tests/support/tempdir.h"

namespace testsupport {

// Sets an environment variable for the life of the object and restores the old value (or its
// absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// True while the process runs (a zombie left unreaped by the container's init counts as ended).
bool ProcessAlive(int pid);

// A simulated Windows machine for one test: a fresh winsim state folder, the winsim tools first on
// PATH and WINSIM_STATE pointing at the folder (both restored afterwards), update-script pauses
// shortened, and every service process or script it started ended when it goes away, even when the
// test failed.
class WinSim {
 public:
  struct Invocation {
    std::vector<std::string> args;
    std::string cwd;
  };

  // timeoutScale multiplies the seconds of the scripts' `timeout /t N` commands.
  explicit WinSim(double timeoutScale = 0.01);
  ~WinSim();
  WinSim(const WinSim&) = delete;
  WinSim& operator=(const WinSim&) = delete;

  const std::string& StateDir() const { return state_.path(); }
  static std::string BinDir();     // the folder of tool links (WINSIM_BIN_DIR)
  static std::string WinsimExe();  // the winsim program itself

  // Runs a simulated tool by name through the command runner (as the program does).
  connector::Result<connector::CapturedOutput> Run(const std::string& tool, const std::vector<std::string>& args) const;
  connector::Result<connector::CapturedOutput> Sc(const std::vector<std::string>& args) const {
    return Run("sc.exe", args);
  }

  // The service table: name -> row (binPath, startType, displayName, description, failureReset,
  // failureActions, failureFlag, pid, ...). Names keep the letter case they were created with.
  connector::Json Services() const;
  std::optional<connector::Json> Service(const std::string& name) const;
  // The pid of the service's process while it runs, else 0.
  int ServicePid(const std::string& name) const;

  // Registers a service directly in the table (no sc.exe involved).
  void RegisterService(const std::string& name, const std::string& binPath, const std::string& startType = "auto");
  // Starts it through sc.exe; fails the test when the start is refused.
  void StartService(const std::string& name) const;

  // Failure injection. A tool run matching tool (and verb and service when not empty) prints
  // `output` (or the standard failure text for `code`) and ends with `code`; `times` < 0 means
  // every time.
  void InjectFailure(const std::string& tool, const std::string& verb, const std::string& service, int code,
                     const std::optional<std::string>& output = std::nullopt, int times = -1);
  // `sc.exe start` of the service is accepted (START_PENDING) but no process comes up.
  void SetStartPending(const std::string& service);
  // `sc.exe stop` of the service returns at once (STOP_PENDING) and the process ends in its own
  // time, as on Windows.
  void SetAsyncStop(const std::string& service);
  // `sc.exe stop` of the service returns at once (STOP_PENDING) and the service keeps running until
  // the test lets it go: a stop that takes as long as a real one may (workers winding down, a
  // repair finishing), without a fixed time.
  void HoldStop(const std::string& service);
  void ReleaseStop(const std::string& service);
  // The service's process runs, but the service reports START_PENDING (and refuses a stop with
  // 1061) until the test lets it report RUNNING: a service at boot that waits for its database or
  // the network.
  void HoldStart(const std::string& service);
  void ReleaseStart(const std::string& service);
  // A program holds the service open (the Services window): once deleted, it stays registered,
  // marked for deletion, until the handle is closed.
  void HoldServiceOpen(const std::string& service);
  void CloseServiceHandles();
  // sc.exe prints in German ("FEHLER" for "FAILED"); its exit codes stay the error numbers.
  void SetLanguage(const std::string& language);
  // A real-time virus scanner holds the file (creating it when missing, so that the hold covers
  // the write to come) until a program has tried once to rename, replace or delete it.
  void ScanHold(const std::string& path) const;
  // The state `sc.exe query` reports: "RUNNING", "STOP_PENDING", ... ; "" for a missing service.
  std::string ServiceState(const std::string& name) const;
  // Processes tasklist shows besides the running services.
  void SetProcesses(const std::vector<std::string>& names);
  // OpenDentalAPIService.exe runs without listening.
  void SetEhrApiNoListen(bool on);
  // The script interpreter cannot move or delete this path ("Access is denied.").
  void LockFile(const std::string& path);
  void UnlockAll();

  // Recorded starts of cmd.exe, powershell or explorer.exe, oldest first.
  std::vector<Invocation> Invocations(const std::string& tool) const;
  // Results of finished scripts ({"script", "pid", "exitCode", "error"}), oldest first.
  std::vector<connector::Json> ScriptResults() const;
  // Waits until `count` scripts have finished and returns the last result.
  std::optional<connector::Json> WaitForScript(size_t count = 1,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The output a service process wrote.
  std::string ServiceLog(const std::string& name) const;
  // A copy of the winsim program at `path` (folders created), so that it runs as the tool its
  // file name says: "<root>/bin/cloudflared.exe", ".../OpenDentalAPIService.exe".
  static void InstallToolCopy(const std::string& path);

  // Ends every service process and script now (the destructor does this too).
  void StopAll() const;

 private:
  connector::Json loadInjections() const;
  void saveInjections(const connector::Json& doc) const;

  TempDir state_;
  ScopedEnv path_;
  ScopedEnv stateEnv_;
  ScopedEnv timeoutScale_;
};

}  // namespace testsupport
