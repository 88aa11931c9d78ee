#pragma once

#include <shared_mutex>
#include <string>

#include "internal/connector/error.h"
#include "internal/shell/shell.h"

// The one object bound to the setup wizard's page.
class App {
 public:
  explicit App(std::string installRoot);

  // Bound methods.
  std::string GetInstallRoot() const { return installRoot; }
  bool IsWindows() const { return true; }

  // The shell's start-up hook: keeps the context handle for later calls into the shell.
  void startup(shell::Context* context) { ctx = context; }

 private:
  shell::Context* ctx = nullptr;
  const std::string installRoot;
  mutable std::shared_mutex sessionMu;
  std::string installCode;
  std::string activationToken;
};

// The window the wizard runs in: its fixed settings, the embedded page, the App's start-up hook
// and the App's methods bound to the page.
shell::WindowOptions AppWindowOptions(App& app);

// Runs the desktop window with the App bound to its page; returns when the window has closed.
connector::Status RunWindow(App& app);
