#pragma once

#include <string>

#include "internal/connector/cloudflared.h"
#include "internal/connector/error.h"
#include "internal/connector/progress.h"

namespace connector {

// Removes the background service, the tunnel client's service (when its executable is still in
// bin), the bin folder and the config folder. Keeps the install root, its logs (with a log of this
// run) and the EHR as they are, and tells the cloud nothing.
//
// The tree is first made safe as an install does (PrepareInstallRoot): entries of another owner
// and links are moved aside before the log opens or anything is run or removed. The tunnel client
// is run to remove its own service only when it is tunnelClient's release; any other file there
// is left unrun, and the service manager removes the service.
[[nodiscard]] Status UninstallConnector(const std::string& installRoot, const ProgressFunc& progress = {},
                                        const CloudflaredRelease& tunnelClient = PinnedCloudflaredRelease());

}  // namespace connector
