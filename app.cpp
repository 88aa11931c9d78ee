#include "app.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/connector/command.h"
#include "internal/connector/progress.h"
#include "internal/connector/provision.h"
#include "internal/connector/resolve.h"
#include "internal/connector/uninstall.h"
#include "internal/shell/bind.h"

connector::Json ToJson(const CodeValidationResult& r) {
  connector::Json j = connector::Json::object();
  j["practiceName"] = r.PracticeName;
  j["tunnelHostname"] = r.TunnelHostname;
  return j;
}

std::string SupportLink() {
  return std::string("mailto:") + connector::build::kSupportEmail + "?subject=ElvoDental%20Connect%20Support";
}

shell::ClosePrompt SetupRunningPrompt() {
  return shell::ClosePrompt{
      .title = "Setup is still running\xe2\x80\xa6",
      .message = "If you close this window, setup still finishes, or undoes what it has done, before the program "
                 "ends. Keep the window open to see the outcome.",
      .keepLabel = "Keep Open",
      .closeLabel = "Close Anyway",
  };
}

App::App(AppOptions opts) : installRoot(opts.installRoot), options(std::move(opts)) {}

std::optional<shell::ClosePrompt> App::closePrompt() const {
  std::lock_guard lock(operationsMu);
  if (installsRunning == 0 && uninstallsRunning == 0) return std::nullopt;
  return SetupRunningPrompt();
}

void App::operationStarted(operation op) {
  std::lock_guard lock(operationsMu);
  ++(op == operation::install ? installsRunning : uninstallsRunning);
}

void App::operationEnded(operation op, const connector::Error* failure) {
  std::lock_guard lock(operationsMu);
  --(op == operation::install ? installsRunning : uninstallsRunning);
  if (!closedWindowLog) return;
  const char* what = op == operation::install ? "install" : "uninstall";
  if (failure == nullptr) {
    closedWindowLog->Info(fmt::format("the {} finished after the setup window was closed", what));
  } else if (op == operation::install) {
    closedWindowLog->Error(fmt::format(
        "the install failed after the setup window was closed, and what it had set up was rolled back: {}",
        failure->message()));
  } else {
    closedWindowLog->Error(fmt::format("the uninstall failed after the setup window was closed: {}", failure->message()));
  }
}

void App::windowClosed() {
  std::lock_guard lock(operationsMu);
  if (installsRunning == 0 && uninstallsRunning == 0) return;
  // The operation's own log is its own; this run of the window writes beside it.
  auto log = connector::Logger::NewLogger(installRoot);
  closedWindowLog = log ? std::move(*log) : std::make_unique<connector::Logger>();
  for (const auto& [running, what] : {std::pair{installsRunning, "install"}, std::pair{uninstallsRunning, "uninstall"}}) {
    if (running == 0) continue;
    closedWindowLog->Warn(fmt::format(
        "the setup window was closed while the {} was running; the program ends once it has finished or rolled back",
        what));
  }
}

connector::Result<CodeValidationResult> App::ValidateCode(std::string code) {
  // The page has normalised the code already; it goes to the cloud exactly as received.
  auto resolved = connector::ResolveSetup(options.apiBase, code);
  if (!resolved) return std::unexpected(resolved.error());
  return CodeValidationResult{resolved->PracticeName, resolved->TunnelHostname};
}

connector::Result<connector::InstallResult> App::StartInstall(std::string code, bool allowLocalAPI) {
  connector::InstallOptions install;
  install.Code = code;
  install.APIBase = options.apiBase;
  install.InstallRoot = installRoot;
  install.CloudflaredURL = options.cloudflaredURL;
  install.CloudflaredSHA256 = options.cloudflaredSHA256;
  install.AllowLocalAPIFallback = allowLocalAPI;
  install.RepairAPIService = true;

  // Runs on this call's thread and hands each event to the shell before the install goes on; the
  // shell delivers in the order handed over, so the page sees the steps in order and all of them
  // before this call's answer.
  shell::Context* const context = ctx.load();
  const connector::ProgressFunc relay = [context](const connector::ProgressEvent& e) {
    shell::EmitEvent(context, "install:progress", connector::ToJson(e));
  };
  operationStarted(operation::install);
  auto result = options.managedBinarySource.empty()
                    ? connector::InstallConnector(install, relay)
                    : connector::installConnectorFrom(install, relay, options.managedBinarySource);
  operationEnded(operation::install, result ? nullptr : &result.error());
  if (!result) return result;

  // Kept for the customer-key checks that follow. A failed install returns above and leaves an
  // earlier session as it was.
  if (!result->ActivationToken.empty()) {
    std::unique_lock lock(sessionMu);
    installCode = code;
    activationToken = result->ActivationToken;
  }
  return result;
}

connector::Result<bool> App::ValidateCustomerKey() {
  std::string code, token;
  {
    std::shared_lock lock(sessionMu);
    code = installCode;
    token = activationToken;
  }
  if (code.empty() || token.empty()) return connector::Fail("no active install session");
  // Without the lock: a slow cloud must not hold up another check or an install's result.
  return connector::ValidateCustomerKeyOnce(options.apiBase, code, token);
}

connector::Status App::Uninstall() {
  shell::Context* const context = ctx.load();
  operationStarted(operation::uninstall);
  auto status = connector::UninstallConnector(installRoot, [context](const connector::ProgressEvent& e) {
    shell::EmitEvent(context, "uninstall:progress", connector::ToJson(e));
  });
  operationEnded(operation::uninstall, status ? nullptr : &status.error());
  return status;
}

connector::Status App::OpenLogFolder() {
  // The root, which holds logs, bin and config, as one argument (its name has a space). The file
  // manager's window must show, so it is started without the hidden-window attributes.
  connector::ProcessOptions visible;
  visible.hidden = false;
  return connector::StartDetached("explorer.exe", {installRoot}, visible);
}

void App::OpenSupportEmail() {
  // A machine without a mail handler is no failure the page could act on.
  shell::OpenURL(ctx.load(), SupportLink());
}

namespace {

// The methods the page reaches under window.backend.App, one line each. The start-up hook is the
// shell's, not the page's, so it is not among them.
std::vector<shell::BoundMethod> boundMethods(App& app) {
  return {
      shell::Bind("GetInstallRoot", app, &App::GetInstallRoot),
      shell::Bind("IsWindows", app, &App::IsWindows),
      shell::Bind("ValidateCode", app, &App::ValidateCode),
      shell::Bind("StartInstall", app, &App::StartInstall),
      shell::Bind("ValidateCustomerKey", app, &App::ValidateCustomerKey),
      shell::Bind("Uninstall", app, &App::Uninstall),
      shell::Bind("OpenLogFolder", app, &App::OpenLogFolder),
      shell::Bind("OpenSupportEmail", app, &App::OpenSupportEmail),
  };
}

}  // namespace

shell::WindowOptions AppWindowOptions(App& app) {
  shell::WindowOptions options;
  options.title = "ElvoDental Connect";
  options.width = 620;
  options.height = 720;
  options.minWidth = 620;
  options.minHeight = 520;
  options.maxWidth = 620;
  options.maxHeight = 820;
  options.resizable = false;
  options.frameless = false;
  // Alpha 1 of 255: the web view counts every alpha above 0 as opaque, so this is opaque white.
  options.background = shell::Color{255, 255, 255, 1};
  options.theme = shell::Theme::Light;
  options.assets = shell::EmbeddedAssets();
  options.onStartup = [&app](shell::Context* context) { app.startup(context); };
  options.methods = boundMethods(app);
  options.closePrompt = [&app] { return app.closePrompt(); };
  options.onClosed = [&app] { app.windowClosed(); };
  options.browserInstallerURL = connector::build::kEdgeInstallerURL;
  return options;
}

connector::Status RunWindow(App& app) {
  auto status = shell::Run(AppWindowOptions(app));
  // The handle ends with the window; nothing may reach the shell through it afterwards.
  app.startup(nullptr);
  return status;
}
