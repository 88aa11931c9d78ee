#pragma once

#include <string>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/preflight.h"
#include "internal/connector/progress.h"

namespace connector {

// The settings of one install.
struct InstallOptions {
  std::string Code;               // the setup code; must not be empty
  std::string APIBase;            // the cloud API base URL
  std::string InstallRoot;
  std::string CloudflaredURL;     // where the tunnel client executable comes from
  std::string CloudflaredSHA256;  // its expected SHA-256, hex; required
  bool AllowLocalAPIFallback = false;  // accept the EHR's local API on 30222 without the stable one
  bool RepairAPIService = false;       // try to repair the EHR API service before choosing the port
  // Each progress event also becomes a line of the run log (so, like every line of it, of standard
  // output too), with the code masked: the unattended install has no window to show the steps.
  bool LogProgress = false;
};

// The outcome of an install that did not fail.
struct InstallResult {
  std::string PracticeName;
  std::string CustomerKey;       // empty when unprovisioned
  std::string CustomerKeyLast4;  // empty when unprovisioned
  bool NeedsPaste = false;       // the office still has to add the key in the EHR
  bool Unprovisioned = false;    // stopped at the customer-key check, nothing on the machine changed
  std::string ActivationToken;   // kept by the bridge for later key checks; never serialised

  bool operator==(const InstallResult&) const = default;
};

// practiceName, customerKey, customerKeyLast4, needsPaste, unprovisioned: never the activation token.
Json ToJson(const InstallResult& r);

// 30223 whenever the stable API service listens; 30222 when only the local API listens and the
// fallback is allowed; otherwise an error that says what is missing.
[[nodiscard]] Result<int> ChooseInstallPort(bool allowLocalAPIFallback, const PreflightReport& report);

// Turns a setup code into a working installation: EHR checks and repair, resolution, the
// customer-key check, the EHR metadata harvest, the tunnel client's download and service,
// activation, the managed copy, agent.json and the background service. Every step is reported
// through progress (on this thread, before the install goes on); a failure after the tunnel
// client's service was registered removes the services registered so far. A result is either a
// completed install or one that stopped, unchanged machine, because the practice is unprovisioned.
// Install and uninstall work only under an absolute root: an empty or relative one would land
// wherever the process happens to run (for the uninstall: delete there).
[[nodiscard]] Status CheckInstallRoot(const std::string& installRoot);

[[nodiscard]] Result<InstallResult> InstallConnector(const InstallOptions& options, const ProgressFunc& progress = {});

// The same, with the managed copy taken from sourceExecutable instead of the running program.
// The program always uses the form above; the install driver of the demo and the end-to-end
// tests name the built executable here, so that the managed copy is the real program.
[[nodiscard]] Result<InstallResult> installConnectorFrom(const InstallOptions& options, const ProgressFunc& progress,
                                           const std::string& sourceExecutable);

}  // namespace connector
