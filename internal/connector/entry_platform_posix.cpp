#include "internal/connector/entry_platform.h"

#include <cstdio>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace connector {

void RestrictDllSearch() {}

void UseParentConsole() {}

bool HasStandardOutput() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

// Tests open many windows at once on this host; only the Windows program keeps to one.
std::optional<WizardLock> WizardLock::Acquire() { return WizardLock(nullptr); }

WizardLock::~WizardLock() = default;

bool WizardRunning() { return false; }

bool ShowRunningWizard(std::string_view) { return true; }

void ShowMessage(std::string_view, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace connector
