#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "build_config.h"
#include "internal/connector/error.h"
#include "internal/connector/install.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/log.h"
#include "internal/shell/shell.h"

// The answer to a code validation, as the page receives it.
struct CodeValidationResult {
  std::string PracticeName;
  std::string TunnelHostname;

  bool operator==(const CodeValidationResult&) const = default;
};

// practiceName, then tunnelHostname.
connector::Json ToJson(const CodeValidationResult& r);

// What the App talks to. The shipped program takes the built-in values; tests point the App at a
// simulated cloud and a temporary install root.
struct AppOptions {
  std::string installRoot;
  std::string apiBase = connector::build::kDefaultAPIBase;
  std::string cloudflaredURL = connector::build::kCloudflaredURL;
  std::string cloudflaredSHA256 = connector::build::kCloudflaredSHA256;
  // Where the managed copy of the program is taken from; empty means the running program, which
  // is what the shipped wizard installs. A test process is not the program, so tests name the
  // built executable here.
  std::string managedBinarySource;
};

// "mailto:<support mailbox>?subject=ElvoDental%20Connect%20Support".
std::string SupportLink();

// What closing the window while setup runs asks.
shell::ClosePrompt SetupRunningPrompt();

// The one object bound to the setup wizard's page.
class App {
 public:
  explicit App(AppOptions options);

  // Bound methods.
  std::string GetInstallRoot() const { return installRoot; }
  bool IsWindows() const { return true; }
  connector::Result<CodeValidationResult> ValidateCode(std::string code);
  connector::Result<connector::InstallResult> StartInstall(std::string code, bool allowLocalAPI);
  connector::Result<bool> ValidateCustomerKey();
  connector::Status Uninstall();
  connector::Status OpenLogFolder();
  void OpenSupportEmail();

  // The shell's start-up hook: keeps the context handle for later calls into the shell.
  void startup(shell::Context* context) { ctx.store(context); }

  // While an install or uninstall runs, closing the window asks first (the shell's close prompt).
  std::optional<shell::ClosePrompt> closePrompt() const;
  // The shell's closed hook. An install or uninstall still running goes on to its end (the shell
  // waits for it before the program ends); the run's log says so, and how it ended.
  void windowClosed();

 private:
  enum class operation { install, uninstall };
  void operationStarted(operation op);
  void operationEnded(operation op, const connector::Error* failure);

  // Set on the window's thread, read by bound calls on their worker threads.
  std::atomic<shell::Context*> ctx{nullptr};
  const std::string installRoot;
  mutable std::shared_mutex sessionMu;
  std::string installCode;      // guarded by sessionMu
  std::string activationToken;  // guarded by sessionMu; never leaves the program

  // Installs and uninstalls running, and whether the window has gone meanwhile (then the log of
  // what happened after it).
  mutable std::mutex operationsMu;
  int installsRunning = 0;    // guarded by operationsMu
  int uninstallsRunning = 0;  // guarded by operationsMu
  std::unique_ptr<connector::Logger> closedWindowLog;  // guarded by operationsMu

  const AppOptions options;
};

// The window the wizard runs in: its fixed settings, the embedded page, the App's start-up hook
// and the App's methods bound to the page.
shell::WindowOptions AppWindowOptions(App& app);

// Runs the desktop window with the App bound to its page; returns when the window has closed.
connector::Status RunWindow(App& app);
