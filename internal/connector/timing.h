#pragma once

#include <chrono>
#include <string_view>

namespace connector {

// Every fixed pause, interval and time-out of the program in one place, so that tests can shorten
// them instead of sleeping through them. The program itself never changes these values.
struct Timing {
  using ms = std::chrono::milliseconds;

  ms servicePause{2000};           // after a service stop request, before anything replaces it
  ms serviceStopWait{30000};       // then, at most this long for the service to report STOPPED
  ms serviceDeleteWait{30000};     // after a delete, at most this long for the service to be gone
  ms servicePollInterval{500};     // between `sc query` polls while waiting for either
  ms portProbeTimeout{2000};       // one loopback TCP probe
  ms portPollInterval{1500};       // between probes while waiting for a port
  ms apiServicePortWait{20000};    // waiting for the EHR API service to listen after a repair
  ms renameRetryUnit{500};         // renames of programs and agent.json: wait n x this after failed try n
  ms tunnelClientRedownload{300000};  // the watchdog's download of a vanished tunnel client
  ms watchdogInterval{60000};
  // A watched service that is starting or stopping (or the EHR's API port while its service
  // starts): how long a pass waits for it to settle before it counts as down. A boot keeps services
  // starting that long; the daemon's first pass runs at its own start, so this also covers the
  // first 30 s after it.
  ms serviceSettleWait{30000};
  ms edgeProbeTimeout{5000};
  ms heartbeatInterval{300000};
  ms updateInterval{21600000};
  ms managementShutdown{10000};
  // The service reports RUNNING once its management API listens, or after this at the latest (a
  // port held by another program), within the wait hint it gives the service manager.
  ms serviceReadyWait{12000};
  // The management port is taken: the first wait before trying to listen again, doubled after
  // every further refusal up to the longest.
  ms managementBindRetry{1000};
  ms managementBindRetryMax{30000};
  // The install's daemon_start: how long the new daemon has to answer on its management port and
  // get its first heartbeat through to the cloud.
  ms daemonReadyWait{60000};
  ms harvestDeadline{15000};
  ms diagnosticsReport{10000};     // a whole /mgmt/diagnostics report
  ms diagnosticsProbe{5000};       // each probe of the report (a service query, a DNS look-up, ...)
  // The setup window's browser ended with 0 before the page connected: how long a copy of it
  // that took the window over (one that dropped our rights, say) has to connect.
  ms browserHandOffWait{15000};
  // The unattended install's wait for the customer key: a pause between checks, as the setup
  // window makes, and the length of one minute of --wait-for-customer-key.
  ms customerKeyPoll{4000};
  ms customerKeyWaitMinute{60000};
  // One question to the daemon's management API from the command line (status, a re-run install).
  ms managementQuery{5000};
};

// The process-wide timing table.
Timing& timing();

namespace detail {
// The table a process starts with. On the development host (timing_posix.cpp) the environment
// variable ELVO_TIMING may shorten entries for a daemon run as a whole program, as the soak does:
// "watchdogInterval=2000,heartbeatInterval=3000" (milliseconds; names as in Timing). The Windows
// program has no such variable (timing_windows.cpp).
Timing initialTiming();
// ELVO_TIMING's text applied to the defaults; entries that are not "name=milliseconds" with a
// known name and a positive number are left out.
Timing timingFromText(std::string_view text);
}  // namespace detail

// Replaces the timing table for the life of the object (tests only).
class ScopedTiming {
 public:
  explicit ScopedTiming(const Timing& t) : saved_(timing()) { timing() = t; }
  ~ScopedTiming() { timing() = saved_; }
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;

 private:
  Timing saved_;
};

}  // namespace connector
