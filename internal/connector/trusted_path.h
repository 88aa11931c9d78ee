#pragma once

// Whether a program may be registered to run as the system: only when nobody but the system and the
// administrators could have put it there or could change it later.

#include <string>

#include "internal/connector/error.h"

namespace connector {

// Checks the file and every folder above it, up to the root of its volume: each is owned by the
// system, the administrators or TrustedInstaller (on the Linux host: root or the account running
// this), and no one else may change the file, add to or change its folder, or replace, rename or
// re-permission any folder above it. (A folder above that lets others add entries of their own but
// not touch anyone else's, as the volume's root does, is fine.) The error names the first entry that
// fails and why.
[[nodiscard]] Status CheckAdminOnlyPath(const std::string& path);

}  // namespace connector
