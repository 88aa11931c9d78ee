// devcloud: the simulated cloud service on loopback.
//
//   devcloud [--host 127.0.0.1] [--port 0] [--ready-file F] [--scenario F.json]
//            [--code CODE[,STATUS]]... [--seed N]
//            [--release-version V --release-file F [--release-path P]]
//            [--tunnel-client-file F [--tunnel-client-path P]]
//
// With --port 0 the system picks a free port. Once the server listens, it prints
// "devcloud listening on http://127.0.0.1:<port>" and, with --ready-file, writes the port number
// (with a final line feed) to F through a temporary file, so a script can wait for F to appear.
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

#include "internal/connector/fileutil.h"
#include "tools/devcloud/devcloud_server.h"

namespace {

// Returns 2 so that every command-line error in main can end the program with `return usage(...)`
// and exit status 2; start-up failures after parsing return 1 instead.
int usage(const std::string& problem) {
  std::fprintf(stderr, "devcloud: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: devcloud [--host H] [--port N] [--ready-file F] [--scenario F] "
               "[--code CODE[,STATUS]]... [--seed N] [--release-version V --release-file F "
               "[--release-path P]] [--tunnel-client-file F [--tunnel-client-path P]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string readyFile, scenarioFile, releaseVersion, releaseFile, releasePath;
  std::string tunnelFile, tunnelPath;
  std::vector<std::string> codes;
  std::optional<uint64_t> seed;

  // Options are taken in order, and a repeated option overwrites the earlier value, except --code,
  // which adds one code each time. The value lambda consumes the next argument by advancing i, and
  // returns false when the option is the last argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--host") {
      if (!value(host)) return usage("--host needs a value");
    } else if (arg == "--port") {
      if (!value(v)) return usage("--port needs a value");
      // atoi yields 0 for text that is not a number, which Start treats as "any free port".
      port = std::atoi(v.c_str());
    } else if (arg == "--ready-file") {
      if (!value(readyFile)) return usage("--ready-file needs a value");
    } else if (arg == "--scenario") {
      if (!value(scenarioFile)) return usage("--scenario needs a value");
    } else if (arg == "--code") {
      if (!value(v)) return usage("--code needs a value");
      codes.push_back(v);
    } else if (arg == "--seed") {
      if (!value(v)) return usage("--seed needs a value");
      seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (arg == "--release-version") {
      if (!value(releaseVersion)) return usage("--release-version needs a value");
    } else if (arg == "--release-file") {
      if (!value(releaseFile)) return usage("--release-file needs a value");
    } else if (arg == "--release-path") {
      if (!value(releasePath)) return usage("--release-path needs a value");
    } else if (arg == "--tunnel-client-file") {
      if (!value(tunnelFile)) return usage("--tunnel-client-file needs a value");
    } else if (arg == "--tunnel-client-path") {
      if (!value(tunnelPath)) return usage("--tunnel-client-path needs a value");
    } else {
      return usage("unknown argument " + arg);
    }
  }

  // The scenario file is the base. The flags below are layered over it: --seed replaces its seed,
  // each --code is appended after its codes, and release and tunnel-client flags replace only the
  // members they name.
  devcloud::Scenario scenario;
  if (!scenarioFile.empty()) {
    auto text = connector::ReadFile(scenarioFile);
    if (!text) return usage(text.error().message());
    auto parsed = devcloud::ParseScenario(*text);
    if (!parsed) return usage("scenario " + scenarioFile + ": " + parsed.error().message());
    scenario = std::move(*parsed);
  }
  if (seed) scenario.Seed = seed;
  for (const auto& c : codes) {
    devcloud::SetupCode code;
    // For "--code ELVO-AAAA,assigned" this gives Code "ELVO-AAAA" and CustomerKeyStatus
    // "assigned". Without a comma, find returns npos, substr keeps the whole text, and the status
    // stays "ready".
    const size_t comma = c.find(',');
    code.Code = c.substr(0, comma);
    if (comma != std::string::npos) code.CustomerKeyStatus = c.substr(comma + 1);
    scenario.Codes.push_back(std::move(code));
  }
  // --release-path alone, without a version or file, changes nothing. A release from the scenario
  // keeps every member not given here.
  if (!releaseVersion.empty() || !releaseFile.empty()) {
    devcloud::OfferedRelease r = scenario.Release.value_or(devcloud::OfferedRelease{});
    if (!releaseVersion.empty()) r.Version = releaseVersion;
    if (!releaseFile.empty()) r.File = releaseFile;
    if (!releasePath.empty()) r.Path = releasePath;
    scenario.Release = std::move(r);
  }
  // Likewise, --tunnel-client-path without --tunnel-client-file is ignored.
  if (!tunnelFile.empty()) {
    devcloud::FileDownload d = scenario.TunnelClient.value_or(devcloud::FileDownload{});
    d.File = tunnelFile;
    if (!tunnelPath.empty()) d.Path = tunnelPath;
    scenario.TunnelClient = std::move(d);
  }

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is inherited by the server thread that Start creates. Without it, the default action
  // of either signal would end the process before server.Stop could run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  devcloud::Server server(std::move(scenario));
  auto bound = server.Start(host, port);
  if (!bound) {
    std::fprintf(stderr, "devcloud: %s\n", bound.error().message().c_str());
    return 1;
  }
  // Prints the host as given on the command line, with the port Start actually bound.
  std::printf("devcloud listening on http://%s:%d\n", host.c_str(), *bound);
  if (auto url = server.TunnelClientURL(); !url.empty()) {
    std::printf("devcloud tunnel client %s sha256 %s\n", url.c_str(), server.TunnelClientSHA256().c_str());
  }
  // The flush makes these lines visible to a reader of piped output before the process blocks in
  // sigwait, since piped stdout is fully buffered.
  std::fflush(stdout);
  if (!readyFile.empty()) {
    const std::string tmp = readyFile + ".tmp";
    if (auto st = connector::WriteFile(tmp, fmt::format("{}\n", *bound), 0644); !st) {
      std::fprintf(stderr, "devcloud: %s\n", st.error().message().c_str());
      return 1;
    }
    // The rename makes the ready file appear only once its content is complete. A failure here
    // ends the program with status 1 even though the server is already listening.
    if (auto st = connector::RenameFile(tmp, readyFile); !st) {
      std::fprintf(stderr, "devcloud: %s\n", st.error().message().c_str());
      return 1;
    }
  }

  int sig = 0;
  // Either signal leads to the same path: Stop, then exit status 0. The signal number is not used.
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
