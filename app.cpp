#include "app.h"

#include <vector>

#include "internal/shell/bind.h"

App::App(std::string root) : installRoot(std::move(root)) {}

namespace {

// The methods the page reaches under window.backend.App, one line each. The start-up hook is the
// shell's, not the page's, so it is not among them.
std::vector<shell::BoundMethod> boundMethods(App& app) {
  return {
      shell::Bind("GetInstallRoot", app, &App::GetInstallRoot),
      shell::Bind("IsWindows", app, &App::IsWindows),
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
  return options;
}

connector::Status RunWindow(App& app) {
  auto status = shell::Run(AppWindowOptions(app));
  // The handle ends with the window; nothing may reach the shell through it afterwards.
  app.startup(nullptr);
  return status;
}
