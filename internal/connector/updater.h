#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/connector/config.h"
#include "internal/connector/daemon_state.h"
#include "internal/connector/error.h"
#include "internal/connector/http_client.h"
#include "internal/connector/log.h"
#include "internal/connector/publisher.h"
#include "internal/connector/timeutil.h"

namespace connector {

inline constexpr std::chrono::milliseconds kUpdaterTimeout{120000};
inline constexpr const char* kStagedUpdateName = "elvoconnect-update.exe";
inline constexpr const char* kUpdateScriptName = "apply-update.cmd";
inline constexpr const char* kBackupBinaryName = "elvoconnect-old.exe";
inline constexpr const char* kManagedBinaryName = "elvoconnect.exe";
// Beside the managed executable. The daemon writes the health marker (its version) each time its
// management server starts listening: the update script takes it as the new program's proof. The
// attempt record (written before the script starts: the version tried and the one running) and
// the failure record (one reason word, written by the script when it gives the update up) let the
// daemon that runs afterwards report a failed update.
inline constexpr const char* kUpdateHealthMarkerName = "update-ok";
inline constexpr const char* kUpdateAttemptName = "update-attempt";
inline constexpr const char* kUpdateFailedName = "update-failed";
// The script's bounds, in rounds of about one second each.
inline constexpr int kUpdateStopPolls = 60;
inline constexpr int kUpdateProofPolls = 60;
inline constexpr int kUpdateSwapPolls = 30;
// Releases that failed their proof or their swap, beside the managed executable: per version the
// number of failures and the time of the last one. Such a release is not tried again within
// kUpdateHoldTime of its last failure, and never after kUpdateMaxFailures failures; another
// version is tried at once. An office whose endpoint security blocks every new program would
// otherwise go offline for a minute four times a day.
inline constexpr const char* kUpdateHoldsName = "update-holds.json";
inline constexpr std::chrono::hours kUpdateHoldTime{24};
inline constexpr int kUpdateMaxFailures = 2;

// The body of GET /api/version: the release the cloud currently offers.
struct stagedRelease {
  std::string Version;
  std::string BuiltAt;
  std::string GitCommit;
  std::string Filename;
  std::string Path;
  std::string SHA256;
  int64_t SizeBytes = 0;
};

// An offered release and the URL to download it from.
struct ReleaseOffer {
  stagedRelease Release;
  std::string URL;
};

// Who a staged release must be signed by before it may run as SYSTEM ("/O=.../CN=...", empty: the
// build fixes none), and how a file's signature is read. The daemon takes the build's publisher
// and the system's reader; tests give their own.
struct PublisherCheck {
  std::string publisher = BuildPublisher();
  std::function<FileSignature(const std::string&)> readSignature = ReadFileSignature;
};

// Replaces the daemon with the release the cloud offers: every six hours and when the cloud asks
// through the management API. Only one check runs at a time (mu is held across the whole check,
// network calls included).
class Updater {
 public:
  // The daemon passes nothing for timeout (120 s, which covers a whole download); tests shorten it.
  Updater(const AgentConfig& cfg, Logger& logger, DaemonState& state,
          std::chrono::milliseconds timeout = kUpdaterTimeout, PublisherCheck publisherCheck = {});

  // Checks every update interval (none at start) until stop fires.
  void Run(std::stop_token stop);
  // One whole check: "current", "held" (the offered release failed before and is not tried again
  // yet, or ever: UpdateHeldReason) or "scheduled", or the failure (also recorded in the state).
  // manual only decides whether "already on latest version" is logged.
  [[nodiscard]] Result<std::string> CheckNow(std::stop_token stop, bool manual);

  [[nodiscard]] Result<ReleaseOffer> fetchLatestRelease(std::stop_token stop);
  // Streams the release into bin/elvoconnect-update.exe while hashing it; returns the staged path
  // once the digest matches.
  [[nodiscard]] Result<std::string> downloadRelease(std::stop_token stop, const std::string& url,
                                                    const stagedRelease& release);

 private:
  // Lets the staged release through only when it is signed by the build's publisher; a refused
  // file is deleted and the refusal journalled. Without a publisher, or where signatures cannot be
  // read, the release goes on unchecked (said at INFO).
  [[nodiscard]] Status checkPublisher(const std::string& stagedPath, const std::string& version);

  const AgentConfig& cfg;
  Logger& logger;
  DaemonState& state;
  HttpClient client;
  PublisherCheck publisherCheck;
  std::mutex mu;
};

std::unique_ptr<Updater> NewUpdater(const AgentConfig& cfg, Logger& logger, DaemonState& state);

// Writes the attempt record and bin/apply-update.cmd and starts the script detached through
// cmd.exe; the script stops the service, swaps the executables, starts the service again and
// waits for the new program's health marker, rolling back to the previous executable without it.
[[nodiscard]] Status ScheduleSelfUpdate(const AgentConfig& cfg, const std::string& stagedPath,
                                        const std::string& version, Logger& logger);

// ScheduleSelfUpdate short of the start: writes the attempt record and the script, and returns the
// script's path.
[[nodiscard]] Result<std::string> PrepareSelfUpdate(const AgentConfig& cfg, const std::string& stagedPath,
                                                    const std::string& version);

[[nodiscard]] Status writeUpdateScript(const std::string& scriptPath, const std::string& managed,
                                       const std::string& staged, const std::string& backup);

// The swap script, lines joined by CR LF with no final line break.
std::string buildWindowsUpdateScript(const std::string& managed, const std::string& staged,
                                     const std::string& backup);

// The executable the service runs: BinaryPath, else bin/elvoconnect.exe under the install root.
std::string updaterManagedBinary(const AgentConfig& cfg);

// Writes the health marker beside the managed executable (only where that folder exists). A
// failure is logged at WARN: the daemon runs on, and an update waiting for it rolls back.
void WriteUpdateHealthMarker(const AgentConfig& cfg, Logger& logger);

// At daemon start: turns a failure record left by the update script into an ERROR event (and log
// line) naming the version tried and the one running now, then removes both records.
void ReportFailedUpdate(const AgentConfig& cfg, DaemonState& state, Logger& logger,
                        TimePoint now = Clock::now());

// Why an offered version is not to be tried now ("update to 2.1.0 failed 1 time; held until
// <time>"), or nullopt when it may be.
std::optional<std::string> UpdateHeldReason(const AgentConfig& cfg, const std::string& version, TimePoint now);

}  // namespace connector
