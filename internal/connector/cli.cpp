#include "internal/connector/cli.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "internal/connector/admin.h"
#include "internal/connector/config.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/flags.h"
#include "internal/connector/http_client.h"
#include "internal/connector/install.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/provision.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/strings.h"
#include "internal/connector/timeutil.h"
#include "internal/connector/timing.h"
#include "internal/connector/uninstall.h"

namespace connector {
namespace {

constexpr const char* kNotElevated = "run this from an elevated prompt or as SYSTEM";

// The clicks in Open Dental that add the customer key, as the setup window lists them.
constexpr const char* kOpenDentalSteps[] = {
    "Click Setup in the top menu",
    "Click Advanced Setup \u2192 API",
    "Click Add Key",
    "Paste the key above and accept any license prompts",
    "Click OK to save",
};

void print(const CommandLineOptions& o, std::string_view text) {
  if (o.out) o.out(text);
}
void printErr(const CommandLineOptions& o, std::string_view text) {
  if (o.err) o.err(text);
}

// A command's flags, its help and what parsing them ended in.
struct parsedCommand {
  std::optional<int> exitCode;  // set when the command ends here (help, usage error)
};

parsedCommand parseFlags(FlagSet& set, const std::vector<std::string>& args, const std::string& help,
                         const CommandLineOptions& o) {
  auto parsed = set.Parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::Help:
      print(o, help);
      return {kExitOK};
    case FlagSet::Outcome::Error: {
      // The problem is the first line of the flag set's text; the help follows it.
      const std::string problem = parsed.output.substr(0, parsed.output.find('\n'));
      printErr(o, problem + "\n" + help);
      return {kExitUsage};
    }
    case FlagSet::Outcome::Parsed:
      break;
  }
  if (!parsed.rest.empty()) {
    printErr(o, fmt::format("unexpected argument: {}\n{}", parsed.rest.front(), help));
    return {kExitUsage};
  }
  return {};
}

int usageError(const CommandLineOptions& o, const std::string& problem, const std::string& help) {
  printErr(o, problem + "\n" + help);
  return kExitUsage;
}

// The install root a command works on: absolute, or a usage error.
std::optional<int> checkRoot(const std::string& root, const std::string& help, const CommandLineOptions& o) {
  if (auto st = CheckInstallRoot(root); !st) return usageError(o, st.error().message(), help);
  return std::nullopt;
}

// The flag set's list of flags, under a heading of its own (the usage line says the rest).
std::string flagList(const FlagSet& set) {
  const std::string usage = set.Usage();
  return "Flags:\n" + usage.substr(usage.find('\n') + 1);
}

std::string installHelp(const FlagSet& set) {
  return "Usage: elvoconnect install --setup-code CODE [--install-root DIR] [--api-base URL]\n"
         "                           [--wait-for-customer-key MINUTES] [--reinstall]\n"
         "\n"
         "Installs ElvoDental Connect without a window, as the setup wizard does. Run it elevated or as\n"
         "SYSTEM. Each step is one line here and in the install's log under <install root>\\logs. Run\n"
         "again with the same code, it does nothing while the installed connector answers.\n"
         "\n" +
         flagList(set) +
         "\n"
         "Exit codes:\n"
         "  0  installed, or already installed with this setup code and running\n"
         "  1  failed; the reason on standard error\n"
         "  2  usage error\n"
         "  3  installed, but the customer key was not confirmed in Open Dental in the minutes given\n";
}

std::string statusHelp(const FlagSet& set) {
  return "Usage: elvoconnect status [--json] [--install-root DIR]\n"
         "\n"
         "Shows whether the installed connector runs: its background service, the secure tunnel, the\n"
         "EHR API service, the last heartbeat and update check, and recent warnings and errors. Run it\n"
         "elevated or as SYSTEM.\n"
         "\n" +
         flagList(set) +
         "\n"
         "Exit codes:\n"
         "  0  the background service answers and the tunnel and EHR API services run\n"
         "  1  anything else (the background service does not answer, a service is down)\n"
         "  2  not installed under the install root (or a usage error)\n";
}

std::string uninstallHelp(const FlagSet& set) {
  return "Usage: elvoconnect uninstall [--install-root DIR]\n"
         "\n"
         "Removes ElvoDental Connect as the setup wizard does: both services, the program and its\n"
         "configuration. The logs stay. Run it elevated or as SYSTEM.\n"
         "\n" +
         flagList(set) +
         "\n"
         "Exit codes:\n"
         "  0  uninstalled\n"
         "  1  failed; the reason on standard error\n"
         "  2  usage error\n";
}

// The daemon's answer to one management request, or why there was none.
struct managementAnswer {
  std::optional<Json> body;  // the JSON of a 200 answer
  std::string problem;       // otherwise what went wrong
};

managementAnswer askDaemon(const AgentConfig& cfg, const std::string& path) {
  HttpClient client(timing().managementQuery);
  auto resp = client.GetWithBearer(fmt::format("http://127.0.0.1:{}{}", cfg.ManagementPort, path),
                                   TrimSpace(cfg.ManagementToken));
  if (!resp) return {std::nullopt, resp.error().message()};
  if (resp->status != 200) return {std::nullopt, fmt::format("it answered with status {}", resp->status)};
  auto doc = ParseJSON(resp->body);
  if (!doc || !doc->is_object()) return {std::nullopt, "its answer is not a JSON object"};
  return {std::move(*doc), ""};
}

// ---- install -----------------------------------------------------------------------------------

// Waits for the office to add the customer key, checking as the setup window does: a check, then a
// pause, until the key works or the time is up. Three failed checks in a row end the wait early.
// Returns empty when the key was confirmed, else why not.
std::optional<std::string> waitForCustomerKey(const std::string& apiBase, const std::string& code,
                                              const std::string& activationToken, int minutes) {
  const auto deadline = std::chrono::steady_clock::now() + timing().customerKeyWaitMinute * minutes;
  int failures = 0;
  std::string lastFailure;
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source never;
  for (;;) {
    auto ok = ValidateCustomerKeyOnce(apiBase, code, activationToken);
    if (ok && *ok) return std::nullopt;
    if (!ok) {
      lastFailure = RedactSecret(ok.error().message(), code);
      if (++failures >= 3) return "the customer key could not be checked: " + lastFailure;
    } else {
      failures = 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto pause = std::min<std::chrono::steady_clock::duration>(timing().customerKeyPoll, deadline - now);
    std::unique_lock lock(mu);
    cv.wait_for(lock, never.get_token(), pause, [] { return false; });
  }
  return fmt::format("the customer key was not confirmed in Open Dental within {} minute{}", minutes,
                     minutes == 1 ? "" : "s");
}

int finishInstall(const CommandLineOptions& o, const InstallResult& result, const std::string& root,
                  const std::string& apiBase, const std::string& code, int waitMinutes) {
  auto cfg = LoadAgentConfig(root);
  std::string out = "\nElvoDental Connect is installed.\n";
  out += fmt::format("Practice: {}\n", result.PracticeName);
  out += fmt::format("Tunnel host name: {}\n", cfg ? cfg->TunnelHostname : std::string());
  if (o.consoleOutput) {
    out += fmt::format("Customer key: {}\n", result.CustomerKey);
  } else {
    // Output that is not a console ends up in a file or a management tool's records, where a
    // credential does not belong.
    out += fmt::format(
        "Customer key: {} (shown whole only in a console window; run this command there with --reinstall to see it)\n",
        MaskedSecret(result.CustomerKey));
  }
  if (!result.NeedsPaste) {
    out += "The customer key is already added in Open Dental.\n";
    print(o, out);
    return kExitOK;
  }
  out += fmt::format("\nTo finish connecting {}, add the customer key to Open Dental.\nIn Open Dental:\n",
                     result.PracticeName.empty() ? "your office" : result.PracticeName);
  int n = 0;
  for (const char* step : kOpenDentalSteps) out += fmt::format("  {}. {}\n", ++n, step);
  print(o, out);
  if (waitMinutes <= 0) return kExitOK;

  print(o, fmt::format("\nWaiting up to {} minute{} for the customer key to be added in Open Dental\u2026\n",
                       waitMinutes, waitMinutes == 1 ? "" : "s"));
  if (auto notConfirmed = waitForCustomerKey(apiBase, code, result.ActivationToken, waitMinutes)) {
    printErr(o, *notConfirmed + "\n");
    return kExitKeyNotConfirmed;
  }
  print(o, "Connected to Open Dental\n");
  return kExitOK;
}

}  // namespace

std::string FormatSetupCode(std::string_view raw) {
  std::string chars;
  for (const char c : raw) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      chars += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (chars.size() < 12 || chars.size() > 16) return "";
  return chars.substr(0, 4) + "-" + chars.substr(4, 4) + "-" + chars.substr(8);
}

int RunInstallCommand(const std::vector<std::string>& args, const CommandLineOptions& o) {
  FlagSet set("install");
  set.String("setup-code", "", "The practice's setup code (required)");
  set.String("install-root", o.defaultInstallRoot, "Installation root directory");
  set.String("api-base", o.apiBase, "ElvoDental Connect API base URL");
  set.String("wait-for-customer-key", "0",
             "Minutes to wait for the customer key to be added in Open Dental (0: do not wait)");
  set.Bool("reinstall", "Install again, also over a running install or one made with another setup code");
  const std::string help = installHelp(set);
  if (auto parsed = parseFlags(set, args, help, o); parsed.exitCode) return *parsed.exitCode;

  const std::string rawCode = set.Value("setup-code");
  if (rawCode.empty()) return usageError(o, "--setup-code is required", help);
  const std::string code = FormatSetupCode(rawCode);
  if (code.empty()) return usageError(o, "the setup code must have 12 to 16 letters and digits", help);
  int waitMinutes = 0;
  {
    const std::string& text = set.Value("wait-for-customer-key");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), waitMinutes);
    if (ec != std::errc() || end != text.data() + text.size() || waitMinutes < 0 || waitMinutes > 24 * 60) {
      return usageError(o, "--wait-for-customer-key must be a number of minutes from 0 to 1440", help);
    }
  }
  const std::string root = set.Value("install-root");
  if (auto bad = checkRoot(root, help, o)) return *bad;
  const std::string apiBase = set.Value("api-base");
  if (auto st = CheckRequestURL(apiBase); !st) return usageError(o, "--api-base: " + st.error().message(), help);
  const bool reinstall = set.Value("reinstall") == "true";

  if (!o.isAdmin || !o.isAdmin()) {
    printErr(o, std::string(kNotElevated) + "\n");
    return kExitFailed;
  }

  // What is installed here already decides whether there is anything to do.
  if (auto installed = LoadAgentConfig(root)) {
    if (installed->Code == code && !reinstall) {
      if (auto answer = askDaemon(*installed, "/mgmt/health"); answer.body) {
        print(o, fmt::format("already installed for {}\n", installed->PracticeName));
        return kExitOK;
      }
      print(o, fmt::format("installed for {}, but its background service does not answer: installing again\n",
                           installed->PracticeName));
    } else if (installed->Code != code && !reinstall) {
      printErr(o, fmt::format("ElvoDental Connect is already installed here for {} with another setup code ({}); "
                              "run again with --reinstall to replace that install\n",
                              installed->PracticeName, MaskedSecret(installed->Code)));
      return kExitFailed;
    } else {
      print(o, fmt::format("installing again over the install for {} (setup code {})\n", installed->PracticeName,
                           MaskedSecret(installed->Code)));
    }
  }

  InstallOptions install;
  install.Code = code;
  install.APIBase = apiBase;
  install.InstallRoot = root;
  install.CloudflaredURL = o.cloudflaredURL;
  install.CloudflaredSHA256 = o.cloudflaredSHA256;
  // As the setup window installs: the EHR API service is repaired when it can be, and the fragile
  // local API inside the EHR program is not accepted.
  install.AllowLocalAPIFallback = false;
  install.RepairAPIService = true;
  install.LogProgress = true;
  auto result = o.managedBinarySource.empty() ? InstallConnector(install)
                                              : installConnectorFrom(install, {}, o.managedBinarySource);
  if (!result) {
    printErr(o, RedactSecret(result.error().message(), code) + "\n");
    return kExitFailed;
  }
  if (result->Unprovisioned) {
    printErr(o, fmt::format("Your ElvoDental account for {} isn't fully set up on our end yet. Our team needs to "
                            "finish the last step before you can install. Email {} with the setup code and we'll "
                            "finish your account in minutes.\n",
                            result->PracticeName.empty() ? "your practice" : result->PracticeName,
                            o.supportEmail));
    return kExitFailed;
  }
  return finishInstall(o, *result, root, apiBase, code, waitMinutes);
}

// ---- status ------------------------------------------------------------------------------------

namespace {

std::string timeOrNever(const Json& t) {
  if (!t.is_string()) return "never";
  const std::string text = t.get<std::string>();
  return text.empty() || text == "0001-01-01T00:00:00Z" ? "never" : text;
}

std::string serviceLine(const char* name, const Json& svc) {
  if (!svc.is_object()) return fmt::format("{}: unknown\n", name);
  const bool running = svc.value("running", false);
  std::string line = fmt::format("{}: {}", name, running ? "running" : "not running");
  if (const std::string err = svc.value("lastError", std::string()); !err.empty()) line += " (" + err + ")";
  if (svc.value("maxRestartsHit", false)) line += "; restart limit reached";
  return line + "\n";
}

std::string humanStatus(const AgentConfig& cfg, const std::string& root, const managementAnswer& answer) {
  std::string out = fmt::format("ElvoDental Connect for {}\n", cfg.PracticeName);
  out += fmt::format("Install root: {}\n", root);
  out += fmt::format("Tunnel host name: {}\n", cfg.TunnelHostname);
  if (!answer.body) {
    out += fmt::format("Background service: not answering ({})\n", answer.problem);
    return out;
  }
  const Json& doc = *answer.body;
  out += fmt::format("Background service: running, version {}, up {} s\n", doc.value("version", std::string()),
                     doc.value("uptimeSeconds", int64_t{0}));
  out += serviceLine("Secure tunnel (cloudflared)", doc.contains("cloudflared") ? doc["cloudflared"] : Json());
  out += serviceLine("EHR API service", doc.contains("odApi") ? doc["odApi"] : Json());
  out += "Last heartbeat: " + timeOrNever(doc.value("lastHeartbeatAt", Json()));
  if (const std::string e = doc.value("lastHeartbeatError", std::string()); !e.empty()) out += " (last try: " + e + ")";
  out += "\nLast update check: " + timeOrNever(doc.value("lastUpdateCheck", Json()));
  if (const std::string e = doc.value("lastUpdateError", std::string()); !e.empty()) out += " (" + e + ")";
  out += "\n";
  std::string problems;
  if (doc.contains("events") && doc["events"].is_array()) {
    for (const Json& ev : doc["events"]) {
      const std::string level = ev.value("level", std::string());
      if (level != "WARN" && level != "ERROR" && level != "CRITICAL") continue;
      problems += fmt::format("  {} [{}] {}\n", ev.value("time", std::string()), level, ev.value("message", std::string()));
    }
  }
  out += problems.empty() ? "Warnings and errors: none\n" : "Warnings and errors:\n" + problems;
  return out;
}

}  // namespace

int RunStatusCommand(const std::vector<std::string>& args, const CommandLineOptions& o) {
  FlagSet set("status");
  set.Bool("json", "Print the status as JSON");
  set.String("install-root", o.defaultInstallRoot, "Installation root directory");
  const std::string help = statusHelp(set);
  if (auto parsed = parseFlags(set, args, help, o); parsed.exitCode) return *parsed.exitCode;
  const std::string root = set.Value("install-root");
  if (auto bad = checkRoot(root, help, o)) return *bad;
  const bool json = set.Value("json") == "true";

  if (!o.isAdmin || !o.isAdmin()) {
    printErr(o, std::string(kNotElevated) + "\n");
    return kExitFailed;
  }

  auto cfg = LoadAgentConfig(root);
  if (!cfg && cfg.error().Is(ErrorKind::NotFound)) {
    if (json) {
      Json doc = Json::object();
      doc["installed"] = false;
      doc["installRoot"] = root;
      print(o, EncodeJSON(doc, 2) + "\n");
    } else {
      print(o, fmt::format("ElvoDental Connect is not installed in {}\n", root));
    }
    return kExitNotInstalled;
  }
  if (!cfg) {
    printErr(o, "read agent configuration: " + cfg.error().message() + "\n");
    return kExitFailed;
  }

  const managementAnswer answer = askDaemon(*cfg, "/mgmt/status");
  const bool healthy = answer.body && answer.body->value("ok", false);
  if (json) {
    Json doc = Json::object();
    doc["installed"] = true;
    doc["installRoot"] = root;
    doc["daemonAnswers"] = answer.body.has_value();
    doc["ok"] = healthy;
    if (answer.body) {
      doc["status"] = *answer.body;
    } else {
      doc["error"] = answer.problem;
    }
    print(o, EncodeJSON(doc, 2) + "\n");
  } else {
    print(o, humanStatus(*cfg, root, answer));
  }
  return healthy ? kExitOK : kExitFailed;
}

// ---- uninstall ---------------------------------------------------------------------------------

namespace {

// Where this program runs from, when that is the managed copy the uninstall is about to remove.
std::optional<std::string> runningFromBin(const std::string& root) {
  auto self = OwnExecutablePath();
  if (!self) return std::nullopt;
  std::error_code ec;
  const auto selfDir = std::filesystem::weakly_canonical(std::filesystem::path(*self).parent_path(), ec);
  if (ec) return std::nullopt;
  const auto bin = std::filesystem::weakly_canonical(std::filesystem::path(JoinPath(root, "bin")), ec);
  if (ec || selfDir != bin) return std::nullopt;
  return *self;
}

// Moves the running program's file out of bin: Windows lets a running program's file be renamed,
// not deleted, so the uninstall can then remove bin as a whole. The temporary folder first; where
// it lies on another drive (a rename cannot cross drives), the install root, which the uninstall
// keeps anyway.
Result<std::string> moveSelfAside(const std::string& self, const std::string& root) {
  const std::string name = fmt::format("elvoconnect-uninstall-{}.exe", FormatCompactUTC(Clock::now()));
  std::error_code ec;
  const std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (!ec && !temp.empty()) {
    const std::string aside = JoinPath(temp, name);
    if (RenameFile(self, aside)) return aside;
  }
  const std::string aside = JoinPath(root, name);
  if (auto st = RenameFile(self, aside); !st) return Fail(Wrap("move the running program out of the way", st.error()));
  return aside;
}

}  // namespace

int RunUninstallCommand(const std::vector<std::string>& given, const CommandLineOptions& o) {
  // A copy started for administrator rights (from Settings) carries the mark of one; it never asks
  // again.
  std::vector<std::string> args;
  bool elevatedCopy = false;
  for (const std::string& a : given) {
    if (a == kElevatedCopyFlag) {
      elevatedCopy = true;
    } else {
      args.push_back(a);
    }
  }
  FlagSet set("uninstall");
  set.String("install-root", o.defaultInstallRoot, "Installation root directory");
  const std::string help = uninstallHelp(set);
  if (auto parsed = parseFlags(set, args, help, o); parsed.exitCode) return *parsed.exitCode;
  const std::string root = set.Value("install-root");
  if (auto bad = checkRoot(root, help, o)) return *bad;

  if (!o.isAdmin || !o.isAdmin()) {
    if (!o.hasOutput && !elevatedCopy && o.relaunchElevated && o.relaunchElevated()) return kExitOK;
    printErr(o, std::string(kNotElevated) + "\n");
    return kExitFailed;
  }

  std::optional<std::string> aside;
  if (auto self = runningFromBin(root)) {
    auto moved = moveSelfAside(*self, root);
    if (!moved) {
      printErr(o, moved.error().message() + "\n");
      return kExitFailed;
    }
    aside = *moved;
  }

  const auto line = [&o](const ProgressEvent& e) {
    print(o, fmt::format("{} [{}] {}\n", FormatRFC3339(Clock::now()), e.Status == "error" ? "ERROR" : "INFO",
                         ProgressLine(e)));
  };
  auto status = UninstallConnector(root, line);
  if (aside) {
    if (!status) {
      // Nothing was removed that the program needs: it goes back where the service expects it.
      if (auto back = RenameFile(*aside, ManagedBinaryPath(root)); !back) {
        printErr(o, fmt::format("the program could not be put back at {}: {}\n", ManagedBinaryPath(root),
                                back.error().message()));
      }
    } else if (auto removed = RemoveProgramFileLater(*aside); !removed) {
      print(o, fmt::format("{} could not be removed: {}\n", *aside, removed.error().message()));
    } else if (*removed == ProgramFileRemoval::AtRestart) {
      print(o, fmt::format("{} is removed when the computer next starts\n", *aside));
    }
  }
  if (!status) {
    printErr(o, status.error().message() + "\n");
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace connector
