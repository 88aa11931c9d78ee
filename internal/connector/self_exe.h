#pragma once

#include <string>

#include "internal/connector/error.h"

namespace connector {

// The full path of the running program file, as the operating system reports it.
[[nodiscard]] Result<std::string> OwnExecutablePath();

// Creation mode of program files we write and later run (the tunnel client, our managed copy).
// Windows only reads the write bit of a mode, so there it is the usual 0666; the Linux host must
// also be able to start those files, so it adds the execute bits (0777, less the umask).
unsigned ProgramFileMode();

// Removes a program file that may still be running (this program's own, moved out of the way of
// an uninstall). Windows refuses to delete the file of a running program, so there it is deleted
// when the computer next starts; where it can go at once, it goes at once. The answer says which.
enum class ProgramFileRemoval { Removed, AtRestart };
[[nodiscard]] Result<ProgramFileRemoval> RemoveProgramFileLater(const std::string& path);

}  // namespace connector
