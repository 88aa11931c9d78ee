#include "internal/connector/updater.h"

#include <array>

#include "internal/connector/command.h"
#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/periodic.h"
#include "internal/connector/redact.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/version.h"

namespace connector {
namespace {

std::string binDir(const AgentConfig& cfg) { return JoinPath(cfg.InstallRoot, "bin"); }

Status decodeStagedRelease(const Json& doc, stagedRelease& out) {
  const std::array<JsonField, 7> fields{{
      {"version", &out.Version},
      {"builtAt", &out.BuiltAt},
      {"gitCommit", &out.GitCommit},
      {"filename", &out.Filename},
      {"path", &out.Path},
      {"sha256", &out.SHA256},
      {"sizeBytes", &out.SizeBytes},
  }};
  return DecodeObject(doc, fields, OnTypeMismatch::Fail);
}

// A path as it stands between double quotes in a batch file: a percent sign would start a
// variable expansion there, so it is doubled (cmd reads "%%" back as one "%").
std::string batchQuoted(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A double quote or a line break in a path would end the quoted argument or the command line and
// let the rest of the path run as commands; such a path cannot go into the script at all.
Status checkScriptPath(const std::string& path) {
  if (path.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos) {
    return Failf("update script path contains a character that cannot be quoted: {}", path);
  }
  return Ok();
}

// A file in the same folder as `path`, written with the same separator, so that a Windows path
// gives a Windows path on any host.
std::string siblingPath(const std::string& path, std::string_view name) {
  const size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return std::string(name);
  return path.substr(0, sep + 1) + std::string(name);
}

std::string_view folderOf(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
}

// How the script names a path. The script lies beside the staged release, and cmd reads a batch
// file in the system's OEM code page, which cannot spell every install root: "Zahn\u00e4rzte"
// written as UTF-8 would name another folder. A path in the script's own folder is therefore
// written as %~dp0 and its (ASCII) name: cmd knows its own folder exactly, whatever characters it
// holds. Any other path is written as it is (writeUpdateScript refuses one that is not ASCII).
std::string scriptPathRef(const std::string& path, const std::string& staged) {
  const std::string_view here = folderOf(staged);
  if (!here.empty() && folderOf(path) == here) {
    return "%~dp0" + batchQuoted(std::string_view(path).substr(here.size() + 1));
  }
  return batchQuoted(path);
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The SHA-256 of a file on disk, read in chunks; nullopt when it cannot be read.
std::optional<std::string> fileDigest(const std::string& path) {
  auto file = File::Open(path, File::kRead);
  if (!file) return std::nullopt;
  Sha256 hash;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (!hash.Update(std::string_view(buf.data(), *n))) return std::nullopt;
  }
  auto digest = hash.HexDigest();
  if (!digest) return std::nullopt;
  return *digest;
}

// The system's tools by their full path. The script runs as SYSTEM with bin as its working folder,
// and cmd looks for a bare command name in the working folder first, then on PATH: either could
// hold a program of someone else's. SystemRoot comes from the service's own environment. (ping.exe
// is named in full in the pause below.)
constexpr const char* kScExe = "%SystemRoot%\\System32\\sc.exe";
constexpr const char* kFindstrExe = "%SystemRoot%\\System32\\findstr.exe";

// The two pauses of the script. timeout.exe refuses to run without a console (and a service has
// none), so the script waits by pinging the loopback: two echoes one second apart.
constexpr const char* kPauseOneSecond = "%SystemRoot%\\System32\\ping.exe -n 2 127.0.0.1 >nul";

}  // namespace

std::string updaterManagedBinary(const AgentConfig& cfg) {
  return IsBlank(cfg.BinaryPath) ? JoinPath(binDir(cfg), kManagedBinaryName) : cfg.BinaryPath;
}

void WriteUpdateHealthMarker(const AgentConfig& cfg, Logger& logger) {
  if (IsBlank(cfg.BinaryPath) && IsBlank(cfg.InstallRoot)) return;
  const std::string dir = ParentDir(updaterManagedBinary(cfg));
  if (!DirExists(dir)) return;  // not an installed daemon: nothing waits for the marker
  if (auto st = WriteFile(JoinPath(dir, kUpdateHealthMarkerName), CurrentVersion() + "\n", 0644); !st) {
    logger.Warn("cannot write update health marker: " + st.error().message());
  }
}

namespace {

std::string holdsPath(const AgentConfig& cfg) { return JoinPath(ParentDir(updaterManagedBinary(cfg)), kUpdateHoldsName); }

Json loadHolds(const AgentConfig& cfg) {
  auto text = ReadFile(holdsPath(cfg));
  if (!text) return Json::object();
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return Json::object();
  return *doc;
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One more failure of the version, now.
void recordFailedRelease(const AgentConfig& cfg, const std::string& version, TimePoint now, Logger& logger) {
  Json holds = loadHolds(cfg);
  Json& entry = holds[version];
  if (!entry.is_object()) entry = Json::object();
  const int failures = entry.contains("failures") && entry["failures"].is_number_integer() ? entry["failures"].get<int>() : 0;
  entry["failures"] = failures + 1;
  entry["lastFailure"] = unixSeconds(now);
  if (auto st = WriteFile(holdsPath(cfg), holds.dump() + "\n", 0644); !st) {
    logger.Warn("cannot record the failed update: " + st.error().message());
  }
}

}  // namespace

std::optional<std::string> UpdateHeldReason(const AgentConfig& cfg, const std::string& version, TimePoint now) {
  const Json holds = loadHolds(cfg);
  auto it = holds.find(version);
  if (it == holds.end() || !it->is_object()) return std::nullopt;
  const int failures = it->contains("failures") && (*it)["failures"].is_number_integer() ? (*it)["failures"].get<int>() : 0;
  const int64_t last = it->contains("lastFailure") && (*it)["lastFailure"].is_number_integer()
                           ? (*it)["lastFailure"].get<int64_t>()
                           : 0;
  if (failures <= 0) return std::nullopt;
  if (failures >= kUpdateMaxFailures) {
    return fmt::format("update to {} failed {} times; it is not tried again", version, failures);
  }
  const TimePoint until = TimePoint(std::chrono::seconds(last)) + kUpdateHoldTime;
  if (now < until) {
    return fmt::format("update to {} failed {} time{}; held until {}", version, failures, failures == 1 ? "" : "s",
                       FormatRFC3339(until));
  }
  return std::nullopt;
}

void ReportFailedUpdate(const AgentConfig& cfg, DaemonState& state, Logger& logger, TimePoint now) {
  if (IsBlank(cfg.BinaryPath) && IsBlank(cfg.InstallRoot)) return;
  const std::string dir = ParentDir(updaterManagedBinary(cfg));
  const std::string failedPath = JoinPath(dir, kUpdateFailedName);
  const std::string attemptPath = JoinPath(dir, kUpdateAttemptName);
  auto failed = ReadFile(failedPath);
  if (!failed) return;

  std::string tried = "(unknown version)";
  bool known = false;
  if (auto attempt = ReadFile(attemptPath)) {
    if (auto doc = ParseJSON(*attempt); doc && doc->is_object() && (*doc)["version"].is_string()) {
      tried = (*doc)["version"].get<std::string>();
      known = true;
    }
  }
  const std::string reason = TrimSpace(*failed);
  const std::string running = CurrentVersion();
  std::string message;
  if (reason == "health-check") {
    message = fmt::format("update to {} failed its health check; rolled back to {}", tried, running);
  } else if (reason == "staged-missing") {
    message = fmt::format("update to {} failed: the staged release vanished before the swap; still running {}",
                          tried, running);
  } else if (reason == "swap-failed") {
    message = fmt::format("update to {} failed: the new program could not be put in place", tried);
  } else {
    message = fmt::format("update to {} failed; running {}", tried, running);
  }
  state.addEvent("ERROR", message, &logger);
  // The release itself did not work here (its proof or its swap); a vanished staged file says
  // nothing about it.
  if (known && (reason == "health-check" || reason == "swap-failed")) recordFailedRelease(cfg, tried, now, logger);
  // Reported once: a later start of the same daemon has nothing new to say.
  (void)RemoveFile(failedPath);
  (void)RemoveFile(attemptPath);
}

Updater::Updater(const AgentConfig& cfg, Logger& logger, DaemonState& state,
                 std::chrono::milliseconds timeout, PublisherCheck publisherCheck)
    : cfg(cfg), logger(logger), state(state), client(timeout, &logger), publisherCheck(std::move(publisherCheck)) {}

std::unique_ptr<Updater> NewUpdater(const AgentConfig& cfg, Logger& logger, DaemonState& state) {
  return std::make_unique<Updater>(cfg, logger, state);
}

void Updater::Run(std::stop_token stop) {
  RunEvery(stop, timing().updateInterval, [&] {
    auto result = CheckNow(stop, false);
    if (!result) logger.Warn("background update check failed: " + result.error().message());
  });
}

Result<std::string> Updater::CheckNow(std::stop_token stop, bool manual) {
  std::lock_guard lock(mu);

  auto offer = fetchLatestRelease(stop);
  state.markUpdateCheck(offer ? std::nullopt : std::optional<Error>(offer.error()));
  if (!offer) return Fail(offer.error());

  const stagedRelease& release = offer->Release;
  if (IsBlank(release.Version)) {
    Error err("release metadata is missing version");
    state.markUpdateCheck(err);
    return Fail(err);
  }
  const std::string current = CurrentVersion();
  // Versions are only compared for equality: any other offer, older ones included, is installed.
  if (release.Version == current) {
    state.markUpdateCheck(std::nullopt);
    if (manual) logger.Info("update check complete: already on latest version " + release.Version);
    return std::string("current");
  }

  if (auto held = UpdateHeldReason(cfg, release.Version, Clock::now())) {
    state.markUpdateCheck(std::nullopt);
    logger.Info(*held);
    return std::string("held");
  }

  auto staged = downloadRelease(stop, offer->URL, release);
  if (!staged) {
    state.markUpdateCheck(staged.error());
    return Fail(staged.error());
  }
  // The script runs the staged file as SYSTEM: it must come from this build's publisher.
  if (auto st = checkPublisher(*staged, release.Version); !st) {
    state.markUpdateCheck(st.error());
    return Fail(st.error());
  }
  if (auto st = ScheduleSelfUpdate(cfg, *staged, release.Version, logger); !st) {
    state.markUpdateCheck(st.error());
    return Fail(st.error());
  }
  state.markUpdateCheck(std::nullopt);
  state.addEvent("INFO", fmt::format("update scheduled from {} to {}", current, release.Version),
                 &logger);
  return std::string("scheduled");
}

Status Updater::checkPublisher(const std::string& stagedPath, const std::string& version) {
  PublisherVerdict verdict;
  auto wanted = ParsePublisher(publisherCheck.publisher);
  if (!wanted) {
    // A build whose publisher cannot be read lets nothing through rather than everything.
    verdict = {PublisherVerdict::Refused, "this build's publisher cannot be read: " + wanted.error().message()};
  } else if (!*wanted) {
    verdict = JudgePublisher(std::nullopt, {});
  } else {
    verdict = JudgePublisher(*wanted, publisherCheck.readSignature(stagedPath));
  }
  switch (verdict.Verdict) {
    case PublisherVerdict::Accepted:
      logger.Info(fmt::format("update to {} is signed by {}", version, publisherCheck.publisher));
      return Ok();
    case PublisherVerdict::NotChecked:
      logger.Info(fmt::format("update to {} was not checked for a publisher: {}", version, verdict.Reason));
      return Ok();
    case PublisherVerdict::Refused:
      break;
  }
  // Deleted, so that no script can run it (a virus scanner may hold a fresh download a moment). Were
  // it left, a later check would refuse it again before any script is written.
  auto removed = RetryFileOperation([&]() -> Status {
    auto st = RemoveFile(stagedPath);
    if (!st && st.error().Is(ErrorKind::NotFound)) return Ok();
    return st;
  });
  if (!removed) {
    logger.Warn("cannot delete refused update " + stagedPath + ": " + removed.error().message());
  }
  Error refused(fmt::format("update to {} refused: {}", version, verdict.Reason));
  state.addEvent("ERROR", refused.message(), &logger);
  return Fail(refused);
}

Result<ReleaseOffer> Updater::fetchLatestRelease(std::stop_token stop) {
  auto resp = client.Get(CloudURL(cfg.APIBase, "/api/version"), stop);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 300) {
    return Failf("version check failed with status {}: {}", resp->status, OutsideExcerpt(TrimSpace(resp->body)));
  }
  auto doc = ParseFirstJSONValue(resp->body);
  if (!doc) return Fail(doc.error());
  ReleaseOffer offer;
  if (auto st = decodeStagedRelease(*doc, offer.Release); !st) return Fail(st.error());

  // The base as configured, trailing slashes kept: they decide where a relative path lands.
  if (auto st = CheckRequestURL(cfg.APIBase); !st) return Fail(st.error());
  const std::string path = TrimSpace(offer.Release.Path);
  if (path.empty()) return Fail("release metadata is missing path");
  auto url = ResolveURLReference(cfg.APIBase, path);
  if (!url) return Fail(url.error());
  offer.URL = std::move(*url);
  return offer;
}

Result<std::string> Updater::downloadRelease(std::stop_token stop, const std::string& url,
                                             const stagedRelease& release) {
  const std::string dir = binDir(cfg);
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
  const std::string stagedPath = JoinPath(dir, kStagedUpdateName);
  const std::string expected = ToLowerUnicode(TrimSpace(release.SHA256));

  // A swap that was rolled back keeps its staged release: when that is the very file offered now,
  // it is tried again without a second download.
  if (!expected.empty() && FileExists(stagedPath) && fileDigest(stagedPath) == expected) {
    logger.Info("reusing staged update " + release.Version + " at " + stagedPath);
    return stagedPath;
  }

  long status = 0;
  StatusBodyCollector failureBody;
  File file;
  Sha256 hash;
  auto onStatus = [&](long s) -> Status {
    status = s;
    if (s >= 300) return Ok();  // the body is collected for the message
    // Made afresh, never written into a file that already stands at the name (whose owner and
    // access list would stay).
    if (auto st = RemoveFile(stagedPath); !st && !st.error().Is(ErrorKind::NotFound)) return st;
    auto opened = File::Open(stagedPath, File::kWrite | File::kCreate | File::kExclusive, ProgramFileMode());
    if (!opened) return Fail(opened.error());
    file = std::move(*opened);
    return Ok();
  };
  auto sink = [&](std::string_view chunk) -> Status {
    if (status >= 300) return failureBody.Append(chunk);
    if (auto st = file.WriteAll(chunk); !st) return st;
    return hash.Update(chunk);
  };
  auto got = client.GetStream(url, onStatus, sink, stop);
  if (!got) return Fail(got.error());  // the partial file stays until the next download
  if (*got >= 300) {
    return Failf("download failed with status {}: {}", *got, OutsideExcerpt(TrimSpace(failureBody.body())));
  }
  if (auto st = file.Close(); !st) return Fail(st.error());

  auto digest = hash.HexDigest();
  if (!digest) return Fail(digest.error());
  // A release offered without a digest is never run.
  if (expected.empty() || expected != *digest) {
    return Failf("release sha256 mismatch: expected {} got {}", expected, *digest);
  }
  logger.Info("downloaded staged update " + release.Version + " to " + stagedPath);
  return stagedPath;
}

Result<std::string> PrepareSelfUpdate(const AgentConfig& cfg, const std::string& stagedPath,
                                      const std::string& version) {
  const std::string dir = binDir(cfg);
  const std::string managed = updaterManagedBinary(cfg);
  const std::string backup = JoinPath(ParentDir(managed), kBackupBinaryName);
  const std::string script = JoinPath(dir, kUpdateScriptName);

  // What the daemon running after a failed swap reports; the script itself never sees the
  // version text, which comes from the cloud and has no business in a batch file.
  const Json attempt{{"version", version}, {"from", CurrentVersion()}};
  if (auto st = WriteFile(JoinPath(ParentDir(managed), kUpdateAttemptName), attempt.dump() + "\n", 0644); !st) {
    return Fail(st.error());
  }
  (void)RemoveFile(JoinPath(ParentDir(managed), kUpdateFailedName));
  if (auto st = writeUpdateScript(script, managed, stagedPath, backup); !st) return Fail(st.error());
  return script;
}

Status ScheduleSelfUpdate(const AgentConfig& cfg, const std::string& stagedPath,
                          const std::string& version, Logger& logger) {
  auto script = PrepareSelfUpdate(cfg, stagedPath, version);
  if (!script) return Fail(script.error());
  logger.Info("launching updater helper for version " + version);
  ProcessOptions options;
  options.workingDir = ParentDir(*script);
  options.hidden = true;
  // `start "" /B` detaches the script from cmd.exe; the empty argument is the window title.
  return StartDetached("cmd.exe", {"/C", "start", "", "/B", *script}, options);
}

Status writeUpdateScript(const std::string& scriptPath, const std::string& managed,
                         const std::string& staged, const std::string& backup) {
  for (const std::string* p : {&managed, &staged, &backup}) {
    if (auto st = checkScriptPath(*p); !st) return st;
    // Outside the script's folder a path is spelled out, and only ASCII reads the same in every
    // OEM code page.
    if (folderOf(*p) != folderOf(staged) && !isASCII(*p)) {
      return Failf("update script cannot name {}: the command interpreter would read it in the system's code page",
                   *p);
    }
  }
  // A new file every time, readable by the system and the administrators only: a file left at the
  // name (by an earlier build, or planted) keeps neither its owner nor its access list.
  return writeFileFlushed(scriptPath, buildWindowsUpdateScript(managed, staged, backup), 0700);
}

std::string buildWindowsUpdateScript(const std::string& managed, const std::string& staged,
                                     const std::string& backup) {
  const std::string m = scriptPathRef(managed, staged);
  const std::string s = scriptPathRef(staged, staged);
  const std::string b = scriptPathRef(backup, staged);
  const std::string marker = scriptPathRef(siblingPath(managed, kUpdateHealthMarkerName), staged);
  const std::string attempt = scriptPathRef(siblingPath(managed, kUpdateAttemptName), staged);
  const std::string failed = scriptPathRef(siblingPath(managed, kUpdateFailedName), staged);
  const std::string service = kDaemonServiceName;
  const std::string pause = kPauseOneSecond;
  // The service is STOPPED once `sc query` says so; until then its executable may still be in use.
  const std::string sc = kScExe;
  const std::string queryStopped = sc + " query " + service + " | " + kFindstrExe + " /L /C:\"STOPPED\" >nul";
  const std::vector<std::string> lines = {
      "@echo off",
      "setlocal",
      sc + " stop " + service + " >nul 2>&1",
      // A stop request only asks; wait (bounded) until the service has really ended. Past the
      // bound the swap goes ahead as before and retries while the file is in use.
      "set /a polls=0",
      ":waitstop",
      queryStopped,
      "if not errorlevel 1 goto stopped",
      "set /a polls+=1",
      fmt::format("if %polls% GEQ {} goto stopped", kUpdateStopPolls),
      pause,
      "goto waitstop",
      ":stopped",
      "if exist \"" + b + "\" del /f /q \"" + b + "\" >nul 2>&1",
      "set /a swaps=0",
      ":waitswap",
      // Only while no backup exists: a later round must not put a half-copied file over it.
      "if exist \"" + m + "\" if not exist \"" + b + "\" move /Y \"" + m + "\" \"" + b + "\" >nul 2>&1",
      // Copied, not moved: the staged release stays until the new program has proved itself, so
      // that a rolled-back update can be tried again without a new download.
      "copy /Y \"" + s + "\" \"" + m + "\" >nul 2>&1",
      "if not errorlevel 1 goto swapped",
      // The staged file is gone, so no retry can succeed. The first round may already have moved
      // the running executable to the backup name; put it back and start the service again, so
      // that a failed swap leaves the practice with the daemon it had rather than none.
      "if not exist \"" + s + "\" goto stagedmissing",
      // A copy that keeps failing (a full disk, endpoint security blocking the new file) is given
      // up after a bound: the service must not stay stopped with its executable missing.
      "set /a swaps+=1",
      fmt::format("if %swaps% GEQ {} goto swapfailed", kUpdateSwapPolls),
      pause,
      "goto waitswap",
      ":stagedmissing",
      "if not exist \"" + m + "\" if exist \"" + b + "\" move /Y \"" + b + "\" \"" + m + "\" >nul 2>&1",
      ">\"" + failed + "\" echo staged-missing",
      sc + " start " + service + " >nul 2>&1",
      "set rc=1",
      "goto end",
      ":swapfailed",
      "set /a polls=0",
      ":swapback",
      "if not exist \"" + b + "\" goto swappedback",
      "if exist \"" + m + "\" del /f /q \"" + m + "\" >nul 2>&1",
      "move /Y \"" + b + "\" \"" + m + "\" >nul 2>&1",
      "if not errorlevel 1 goto swappedback",
      "set /a polls+=1",
      fmt::format("if %polls% GEQ {} goto swappedback", kUpdateStopPolls),
      pause,
      "goto swapback",
      ":swappedback",
      ">\"" + failed + "\" echo swap-failed",
      sc + " start " + service + " >nul 2>&1",
      "set rc=3",
      "goto end",
      ":swapped",
      // Only a marker written after this start proves the new program: a running process alone
      // does not, since it may never serve.
      "if exist \"" + marker + "\" del /f /q \"" + marker + "\" >nul 2>&1",
      sc + " start " + service + " >nul 2>&1",
      "set /a polls=0",
      ":waitproof",
      "if exist \"" + marker + "\" goto proven",
      // A start is refused while the previous program is still stopping (past the bound above);
      // once the service reports STOPPED it is started again.
      queryStopped,
      "if not errorlevel 1 " + sc + " start " + service + " >nul 2>&1",
      "set /a polls+=1",
      fmt::format("if %polls% GEQ {} goto rollback", kUpdateProofPolls),
      pause,
      "goto waitproof",
      ":proven",
      "del /f /q \"" + s + "\" >nul 2>&1",
      "if exist \"" + attempt + "\" del /f /q \"" + attempt + "\" >nul 2>&1",
      "set rc=0",
      "goto end",
      // No proof: the previous executable goes back and runs again, and the failure record tells
      // it what happened.
      ":rollback",
      sc + " stop " + service + " >nul 2>&1",
      "set /a polls=0",
      ":rollbackstop",
      queryStopped,
      "if not errorlevel 1 goto restore",
      "set /a polls+=1",
      fmt::format("if %polls% GEQ {} goto restore", kUpdateStopPolls),
      pause,
      "goto rollbackstop",
      // STOPPED is reported before the process has ended, and until it has, its image is in use:
      // the move back is retried (bounded) as the swap's copy is, or the failed program would be
      // started again in place of the previous one.
      ":restore",
      "set /a polls=0",
      ":restoreswap",
      "if not exist \"" + b + "\" goto restored",
      "move /Y \"" + b + "\" \"" + m + "\" >nul 2>&1",
      "if not errorlevel 1 goto restored",
      "set /a polls+=1",
      fmt::format("if %polls% GEQ {} goto restored", kUpdateStopPolls),
      pause,
      "goto restoreswap",
      ":restored",
      ">\"" + failed + "\" echo health-check",
      sc + " start " + service + " >nul 2>&1",
      "set rc=2",
      // One line: cmd reads a batch file line by line, so after deleting itself it could not read
      // another one, and the exit code would be lost. `exit`, not `exit /b`: `start` runs a batch
      // file in `cmd /K`, which after `exit /b` would stay open at a prompt on the hidden console,
      // waiting for input nobody gives, with the bin folder as its current directory. Run under
      // `cmd /C` the two end the same way.
      ":end",
      "del /f /q \"%~f0\" >nul 2>&1 & exit %rc%",
  };
  return Join(lines, "\r\n");
}

}  // namespace connector
