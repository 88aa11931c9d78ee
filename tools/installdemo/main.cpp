// installdemo: runs InstallConnector the way the setup window's StartInstall does, in a terminal.
//
//   installdemo --api-base URL --code CODE --install-root DIR --tunnel-url URL --tunnel-sha256 HEX
//               [--binary PATH] [--verbose]
//   installdemo --uninstall --install-root DIR [--verbose]
//
// The managed copy is made from --binary (default: the elvoconnect built beside this tool), so the
// background service that gets installed is the real program. Each progress event becomes one
// progress-bar line; the install's result is printed as the JSON the window receives, with the
// customer key shortened to its last four characters. The run log's echo on standard output is
// dropped unless --verbose is given (the log file under <install root>/logs has every line).
// Exit status: 0 when the install completed or stopped as unprovisioned, 1 when it failed, 2 for
// a usage error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>

// The null device, and no close-on-exec flag on Windows: the tools the install starts there
// inherit only the handles they are given.
#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

#include "internal/connector/install.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/uninstall.h"

namespace {

// Our own output; standard output itself may be pointed elsewhere.
FILE* gOut = stdout;

int usage(const std::string& problem) {
  std::fprintf(stderr, "installdemo: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: installdemo --api-base URL --code CODE --install-root DIR --tunnel-url URL "
               "--tunnel-sha256 HEX [--binary PATH] [--verbose]\n"
               "       installdemo --uninstall --install-root DIR [--verbose]\n");
  return 2;
}

void showProgress(const connector::ProgressEvent& e) {
  constexpr int kWidth = 20;
  const int pct = e.Percent < 0 ? 0 : (e.Percent > 100 ? 100 : e.Percent);
  const int filled = pct * kWidth / 100;
  const std::string bar = std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kWidth - filled), '.');
  const char* colour = e.Status == "error" ? "\033[31m" : (e.Status == "done" ? "\033[32m" : "\033[36m");
  const bool tty = ::isatty(::fileno(gOut)) != 0;
  fmt::print(gOut, "[{}] {:>3}%  {:<22}  {}{:<7}{}  {}\n", bar, pct, e.Step, tty ? colour : "", e.Status,
             tty ? "\033[0m" : "", e.Message);
  std::fflush(gOut);
}

// "…" and the last four characters.
std::string masked(const std::string& key) {
  if (key.empty()) return key;
  return "\u2026" + (key.size() > 4 ? key.substr(key.size() - 4) : std::string());
}

// Keeps the run log's echo off the terminal: our output goes to a copy of the terminal's handle.
void silenceLogEcho() {
  const int saved = ::dup(STDOUT_FILENO);
  if (saved < 0) return;
  FILE* out = ::fdopen(saved, "w");
  if (out == nullptr) {
    ::close(saved);
    return;
  }
  std::fflush(stdout);
  const int devnull = ::open(kNullDevice, O_WRONLY | O_CLOEXEC);
  if (devnull < 0) {
    std::fclose(out);
    return;
  }
  ::dup2(devnull, STDOUT_FILENO);
  ::close(devnull);
  gOut = out;
}

}  // namespace

int main(int argc, char** argv) {
  connector::InstallOptions options;
  // As the setup window builds them: the EHR API service is always repaired when it can be, and
  // the fragile local API is not accepted.
  options.AllowLocalAPIFallback = false;
  options.RepairAPIService = true;
  std::string binary = ELVO_EXE;
  bool uninstall = false;
  bool verbose = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--api-base") {
      ok = value(options.APIBase);
    } else if (arg == "--code") {
      ok = value(options.Code);
    } else if (arg == "--install-root") {
      ok = value(options.InstallRoot);
    } else if (arg == "--tunnel-url") {
      ok = value(options.CloudflaredURL);
    } else if (arg == "--tunnel-sha256") {
      ok = value(options.CloudflaredSHA256);
    } else if (arg == "--binary") {
      ok = value(binary);
    } else if (arg == "--uninstall") {
      uninstall = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return usage("unknown argument " + arg);
    }
    if (!ok) return usage(arg + " needs a value");
  }
  if (options.InstallRoot.empty()) return usage("--install-root is required");
  if (!uninstall && (options.APIBase.empty() || options.CloudflaredURL.empty())) {
    return usage("--api-base and --tunnel-url are required for an install");
  }
  if (!verbose) silenceLogEcho();

  if (uninstall) {
    auto st = connector::UninstallConnector(options.InstallRoot, showProgress);
    if (!st) {
      fmt::print(gOut, "uninstall failed: {}\n", st.error().message());
      return 1;
    }
    return 0;
  }

  auto result = connector::installConnectorFrom(options, showProgress, binary);
  if (!result) {
    fmt::print(gOut, "install failed: {}\n", result.error().message());
    return 1;
  }
  connector::Json shown = connector::ToJson(*result);
  shown["customerKey"] = masked(result->CustomerKey);
  fmt::print(gOut, "\ninstall result (customer key shortened):\n{}\n", connector::EncodeJSON(shown, 2));
  std::fflush(gOut);
  return 0;
}
