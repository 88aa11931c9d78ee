#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/error.h"

namespace connector {

// The default install root, computed afresh on every call: %PROGRAMDATA% (C:\ProgramData when it
// is unset or empty) joined with "ElvoDental Connect". On the Linux host the base is $PROGRAMDATA,
// else /var/lib.
std::string DefaultInstallRoot();

// Whether the process has administrator rights (on Windows: whether it may create a file in
// System32; elsewhere: whether the effective user is root).
bool IsRunningAsAdmin();

// Starts an elevated copy of this program with the given arguments (those after the program
// name) through PowerShell and returns once PowerShell has been started, without waiting for it.
Status RelaunchAsAdmin(const std::vector<std::string>& args);

// ---- pure helpers, used by the platform files and tested on every platform ------------------

// The PowerShell command that asks for the elevated start. The path and the arguments go inside
// single-quoted PowerShell strings; every quote character PowerShell accepts as a single quote is
// doubled so that nothing in them can end the string and add commands of its own. Without
// arguments -ArgumentList is left out: Windows PowerShell refuses an empty argument list.
std::string BuildElevationCommand(std::string_view exePath, const std::vector<std::string>& args);

// Joins a Windows base folder and a name with one backslash and cleans the result the way
// Windows path rules do: slashes become backslashes, doubled separators and "." elements go,
// ".." removes the element before it (never above the root).
std::string JoinWindowsPath(std::string_view base, std::string_view name);

// The default install root for a given %PROGRAMDATA% value (nullopt when unset), Windows rules.
std::string WindowsDefaultInstallRoot(const std::optional<std::string>& programData);

inline constexpr const char* kInstallFolderName = "ElvoDental Connect";

}  // namespace connector
