#include "internal/connector/timing.h"

#include <charconv>

#include "internal/connector/strings.h"

namespace connector {

Timing& timing() {
  static Timing instance = detail::initialTiming();
  return instance;
}

namespace detail {

Timing timingFromText(std::string_view text) {
  struct entry {
    std::string_view name;
    Timing::ms Timing::*field;
  };
  static constexpr entry kEntries[] = {
      {"servicePause", &Timing::servicePause},
      {"portProbeTimeout", &Timing::portProbeTimeout},
      {"portPollInterval", &Timing::portPollInterval},
      {"apiServicePortWait", &Timing::apiServicePortWait},
      {"renameRetryUnit", &Timing::renameRetryUnit},
      {"tunnelClientRedownload", &Timing::tunnelClientRedownload},
      {"watchdogInterval", &Timing::watchdogInterval},
      {"serviceSettleWait", &Timing::serviceSettleWait},
      {"edgeProbeTimeout", &Timing::edgeProbeTimeout},
      {"heartbeatInterval", &Timing::heartbeatInterval},
      {"updateInterval", &Timing::updateInterval},
      {"managementShutdown", &Timing::managementShutdown},
      {"serviceReadyWait", &Timing::serviceReadyWait},
      {"managementBindRetry", &Timing::managementBindRetry},
      {"managementBindRetryMax", &Timing::managementBindRetryMax},
      {"daemonReadyWait", &Timing::daemonReadyWait},
      {"harvestDeadline", &Timing::harvestDeadline},
      {"diagnosticsReport", &Timing::diagnosticsReport},
      {"diagnosticsProbe", &Timing::diagnosticsProbe},
      {"customerKeyPoll", &Timing::customerKeyPoll},
      {"customerKeyWaitMinute", &Timing::customerKeyWaitMinute},
      {"managementQuery", &Timing::managementQuery},
  };
  Timing t;
  for (const std::string& item : Split(text, ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = TrimSpace(std::string_view(item).substr(0, eq));
    const std::string value = TrimSpace(std::string_view(item).substr(eq + 1));
    long long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) continue;
    for (const entry& e : kEntries) {
      if (e.name == name) t.*e.field = Timing::ms(ms);
    }
  }
  return t;
}

}  // namespace detail
}  // namespace connector
