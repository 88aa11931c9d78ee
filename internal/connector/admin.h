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

// What the process's own token says about its rights. On Windows: whether the token is elevated,
// and whether the Administrators group counts in it (it does not in the filtered half of a split
// token, where it is there for denying only). Elsewhere both are whether the effective user is
// root.
struct TokenRights {
  bool elevated = false;
  bool administrator = false;
};
TokenRights CurrentTokenRights();

// The argument that marks the copy this program starts asking for administrator rights. It is
// added after the arguments passed on, and tells that copy never to ask again.
inline constexpr const char* kElevatedCopyFlag = "--elevated-copy";

// Whether the arguments after the program name carry kElevatedCopyFlag.
bool IsElevatedCopy(const std::vector<std::string>& args);

enum class ElevationStep {
  RunHere,   // the rights are there, or asking again cannot bring them: the window opens here
  Relaunch,  // start an elevated copy and end
};

// The elevation decision of GUI mode. The probe comes first; where it says no, the token is asked
// before a prompt is raised (the probe can be wrong: Windows on another drive than C:, endpoint
// security refusing the write), and the copy started for the rights never asks again, whatever
// it finds, so that the prompt can never loop.
ElevationStep DecideElevation(bool probe, TokenRights token, bool elevatedCopy);

// How a relaunch ended: the copy with administrator rights started; the user answered No or a
// policy refused the rights (then the program says so and ends); or the relaunch could not be
// made at all (then the program carries on without the rights).
enum class RelaunchOutcome { Started, Refused, Failed };
struct Relaunch {
  RelaunchOutcome outcome = RelaunchOutcome::Failed;
  std::string detail;  // why, for Refused and Failed
};

// Starts a copy of `program` with administrator rights, passing on `args` (those after the program
// name) and kElevatedCopyFlag, and returns once that copy has started or Windows has said why it
// did not: declined at the prompt, refused by policy, or not startable.
Relaunch RelaunchAsAdmin(const std::string& program, const std::vector<std::string>& args);

// The path the elevated copy is started from. A program on a drive letter mapped to a share is
// started through the share's own name (\\server\share\...), since the elevated copy does not
// see the drive letters mapped in the user's logon; any other path is returned as it is.
std::string ProgramPathForElevation(const std::string& program);

// Whether `program` lies on another computer (a share or a mapped network drive), where the
// elevated copy may lose it: then the install takes its managed copy from a copy of its own.
bool IsOnNetwork(const std::string& program);

// Copies `program` into a new folder under the system's temporary folder that only
// administrators and the system can open, and returns the copy's path. Needs administrator rights.
Result<std::string> CopyToAdministratorsOnlyFolder(const std::string& program);

// Removes a copy made by CopyToAdministratorsOnlyFolder and its folder; what cannot be removed
// is left to the system's clean-up of its temporary folder.
void RemoveLocalCopy(const std::string& copy);

// ---- pure helpers, used by the platform files and tested on every platform ------------------

// The parameters of the elevated copy's command line: `args` quoted one by one as the C runtime
// reads them back, then kElevatedCopyFlag.
std::string BuildRelaunchParameters(const std::vector<std::string>& args);

// Joins a Windows base folder and a name with one backslash and cleans the result the way
// Windows path rules do: slashes become backslashes, doubled separators and "." elements go,
// ".." removes the element before it (never above the root).
std::string JoinWindowsPath(std::string_view base, std::string_view name);

// The default install root for a given %PROGRAMDATA% value (nullopt when unset), Windows rules.
std::string WindowsDefaultInstallRoot(const std::optional<std::string>& programData);

inline constexpr const char* kInstallFolderName = "ElvoDental Connect";

}  // namespace connector
