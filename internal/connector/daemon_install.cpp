#include "internal/connector/daemon_install.h"

#include <filesystem>

#include "internal/connector/command.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

// Paths travel as UTF-8 text; std::filesystem must not read them in the Windows code page.
fs::path pathFromUTF8(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string utf8FromPath(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// Redundant separators and dot segments removed, letters folded, for the same-file check only.
std::string comparablePath(const std::string& p) {
  return ToLowerUnicode(utf8FromPath(pathFromUTF8(p).lexically_normal()));
}

// The value with the backslashes directly before its closing quote doubled.
std::string withTrailingBackslashesDoubled(const std::string& value) {
  size_t n = 0;
  while (n < value.size() && value[value.size() - 1 - n] == '\\') ++n;
  return value + std::string(n, '\\');
}

// sc.exe create, with a refusal because the old registration is still marked for deletion told
// as what it is.
Status createDaemonService(Logger& logger, const std::string& commandLine) {
  auto run = RunLoggedCommand(logger, "sc.exe",
                              {"create", kDaemonServiceName, "binPath=", commandLine, "start=", kDaemonServiceStartType,
                               "DisplayName=",
                               kDaemonServiceDisplayName});
  if (!run) return Fail(run.error());
  if (run->Succeeded()) return Ok();
  const Error failed = Wrap("sc.exe failed", ExitError(*run));
  if (ScFailedWith(*run, kErrorServiceMarkedForDelete)) {
    return Fail(WithCause(ServiceMarkedForDeletionError(kDaemonServiceName).message(), failed));
  }
  return Fail(failed);
}

Status refuseQuote(std::string_view what, const std::string& value) {
  if (value.find('"') == std::string::npos) return Ok();
  return Failf("{} {} contains a double quote, which the service command line cannot hold", what, value);
}

}  // namespace

std::string ManagedBinaryPath(const std::string& installRoot) {
  return JoinPath(installRoot, "bin", "elvoconnect.exe");
}

Result<std::string> installManagedBinary(const std::string& installRoot) {
  auto self = OwnExecutablePath();
  if (!self) return Fail(self.error());
  return installManagedBinaryFrom(*self, installRoot);
}

Result<std::string> installManagedBinaryFrom(const std::string& sourcePath, const std::string& installRoot) {
  const std::string target = ManagedBinaryPath(installRoot);
  if (auto st = MkdirAll(ParentDir(target), 0755); !st) return Fail(st.error());

  // Started from the managed location itself (the folder's letters may be cased differently):
  // there is nothing to copy, and copying a file onto itself would destroy it.
  if (comparablePath(sourcePath) == comparablePath(target)) return target;

  // Copies moved aside by an earlier reinstall go once nothing runs them any more.
  for (int i = 0; i < 10; ++i) {
    const std::string old = target + (i == 0 ? std::string(".old") : fmt::format(".old{}", i));
    if (FileExists(old)) (void)RemoveFile(old);
  }

  auto source = File::Open(sourcePath, File::kRead);
  if (!source) return Fail(source.error());
  const std::string tmpPath = target + ".tmp";
  auto tmp = File::Open(tmpPath, File::kRead | File::kWrite | File::kCreate | File::kTruncate, ProgramFileMode());
  if (!tmp) return Fail(tmp.error());

  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = source->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());  // both files close on the way out
    if (*n == 0) break;
    if (auto st = tmp->WriteAll(std::string_view(buf.data(), *n)); !st) return Fail(st.error());
  }
  if (auto st = tmp->Close(); !st) return Fail(st.error());

  // The old copy goes first so that the rename is a plain move on every platform. Windows refuses
  // to remove (or replace) the image of a running daemon but lets it be renamed: it moves aside and
  // is removed by a later install, once it no longer runs.
  std::string aside;
  if (FileExists(target) && !RemoveFile(target)) {
    for (int i = 0; i < 10 && aside.empty(); ++i) {
      const std::string candidate = target + (i == 0 ? std::string(".old") : fmt::format(".old{}", i));
      if (FileExists(candidate) && !RemoveFile(candidate)) continue;  // an older copy still running
      if (RenameFile(target, candidate)) aside = candidate;
    }
  }
  // A virus scanner may hold the freshly written copy for a moment.
  if (auto st = RenameFileWithRetry(tmpPath, target); !st) {
    if (!aside.empty()) (void)RenameFile(aside, target);
    return Fail(st.error());
  }
  return target;
}

Result<std::string> DaemonServiceCommandLine(const std::string& binaryPath, const std::string& installRoot,
                                             const std::string& apiBase) {
  if (auto st = refuseQuote("program path", binaryPath); !st) return Fail(st.error());
  if (auto st = refuseQuote("install root", installRoot); !st) return Fail(st.error());
  if (auto st = refuseQuote("API base", apiBase); !st) return Fail(st.error());
  // The program name is read up to the next quote, without escapes, so it needs no doubling.
  return fmt::format("\"{}\" daemon --install-root \"{}\" --api-base \"{}\"", binaryPath,
                     withTrailingBackslashesDoubled(installRoot), withTrailingBackslashesDoubled(apiBase));
}

Status InstallDaemonService(Logger& logger, const std::string& binaryPath, const AgentConfig& cfg) {
  auto commandLine = DaemonServiceCommandLine(binaryPath, cfg.InstallRoot, cfg.APIBase);
  if (!commandLine) return Fail(commandLine.error());

  // A registration left by an earlier install goes first; a missing one costs two logged failures.
  // The service manager only lets go of a deleted service once its process has ended (and nothing
  // else holds it open), so the create waits for the old one to be stopped and gone.
  if (auto st = StopWindowsService(logger, kDaemonServiceName); !st) logger.Warn(st.error().message());
  if (auto st = DeleteWindowsService(logger, kDaemonServiceName); !st) return st;

  if (auto st = createDaemonService(logger, *commandLine); !st) return st;
  // The service works without these; a failure is worth a warning, not a failed install.
  if (auto st = RunCommand(logger, "sc.exe", {"description", kDaemonServiceName, kDaemonServiceDescription}); !st) {
    logger.Warn("unable to set daemon service description: " + st.error().message());
  }
  if (auto st = RunCommand(logger, "sc.exe",
                           {"failure", kDaemonServiceName, "reset=", kDaemonServiceFailureReset, "actions=",
                            kDaemonServiceFailureActions});
      !st) {
    logger.Warn("unable to set daemon service recovery actions: " + st.error().message());
  }
  // Recovery also when the daemon stops with an error, not only when it crashes.
  if (auto st = RunCommand(logger, "sc.exe", {"failureflag", kDaemonServiceName, "1"}); !st) {
    logger.Warn("unable to set daemon service failure flag: " + st.error().message());
  }
  return Ok();
}

Status StartDaemonService(Logger& logger) { return startNamedWindowsService(logger, kDaemonServiceName); }

void UninstallDaemonService(Logger& logger) {
  // Waiting for the stop also frees the program file for whatever comes next (the uninstall
  // removes it, a reinstall replaces the registration).
  if (auto st = StopWindowsService(logger, kDaemonServiceName); !st) logger.Warn(st.error().message());
  if (auto st = DeleteWindowsService(logger, kDaemonServiceName); !st) logger.Warn(st.error().message());
}

}  // namespace connector
