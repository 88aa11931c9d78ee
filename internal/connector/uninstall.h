#pragma once

#include <string>

#include "internal/connector/error.h"
#include "internal/connector/progress.h"

namespace connector {

// Removes the background service, the tunnel client's service (when its executable is still in
// bin), the bin folder and the config folder. Keeps the install root, its logs (with a log of this
// run) and the EHR as they are, and tells the cloud nothing.
[[nodiscard]] Status UninstallConnector(const std::string& installRoot, const ProgressFunc& progress = {});

}  // namespace connector
