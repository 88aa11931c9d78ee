#pragma once

// A simulated cloud service on loopback, for tests and the demo. It speaks every endpoint the
// connector calls (setup resolution, activation, the customer-key flow, heartbeats, the release
// check and download, the tunnel client download), records every request, and can be told to
// misbehave per endpoint (status codes, empty or non-JSON bodies, slow answers, redirects,
// downloads that stall).
//
// Endpoints of its own, never recorded:
//   GET  /_dev/requests    every recorded request: [{method, path, body, headers}]
//   GET  /_dev/heartbeats  the heartbeat bodies received, as JSON values, oldest first
//   GET  /_dev/info        {baseUrl, tunnelClient: {url, sha256}, release: {...}}
//   POST /_dev/faults      {"<path>": <fault>, ...} adds or replaces faults
//   POST /_dev/faults/clear  removes every fault
//   POST /_dev/reset       forgets recorded requests and heartbeats and the codes' progress

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"

namespace devcloud {

// One setup code the service knows. Tokens left empty are derived from the scenario's seed.
struct SetupCode {
  std::string Code;
  std::string PracticeName = "Demo Dental";
  std::string OrganizationID;
  std::string TunnelHostname;
  std::string Token;            // the tunnel token
  std::string ActivationToken;
  std::string ActivationTokenExpiresAt = "2099-01-01T00:00:00Z";
  int64_t TargetPort = 30223;
  std::string ManagementToken;
  int64_t ManagementPort = 9090;  // 0: the activation answer leaves the member out
  std::string CustomerKey;
  std::string CustomerKeyStatus = "ready";  // "unprovisioned", "ready" or "assigned"
  std::string PracticeTitle;                // customer-key answer's practiceTitle; empty: PracticeName
  int ValidateOkAfter = 1;                  // validation calls needed before the key counts as working
};

// The release offered by GET /api/version.
struct OfferedRelease {
  std::string Version;
  std::string File;  // file on disk served as the release
  // Advertised `path`; empty: "/releases/<Filename>". May be relative or an absolute URL.
  std::string Path;
  // Route that serves File; empty: Path when it begins with "/", else "/releases/download".
  std::string ServePath;
  std::optional<std::string> SHA256;  // advertised digest; nullopt: the file's real digest
  std::string BuiltAt = "2026-01-01T00:00:00Z";
  std::string GitCommit = "0000000";
  std::string Filename = "elvoconnect.exe";
};

// A plain file download (the tunnel client executable).
struct FileDownload {
  std::string File;
  std::string Path = "/cloudflared/cloudflared-windows-amd64.exe";
};

// How an endpoint misbehaves. A fault with neither status, body nor redirect only delays.
struct Fault {
  int Status = 0;                     // answer with this status instead of handling the request
  std::optional<std::string> Body;    // answer body (with Status; "" = empty body)
  std::string ContentType = "application/json";
  int DelayMs = 0;                    // wait before answering (or, with StallAfterBytes, mid-body)
  std::string RedirectTo;             // answer 302 with this Location
  int64_t StallAfterBytes = -1;       // file downloads: send this many bytes, then wait DelayMs
  int Times = 0;                      // requests it applies to; 0 = every request
};

struct Scenario {
  std::vector<SetupCode> Codes;
  std::optional<OfferedRelease> Release;
  std::optional<FileDownload> TunnelClient;
  std::map<std::string, Fault> Faults;  // by exact request path
  std::optional<uint64_t> Seed;          // fixed: tokens are the same on every run
  // Every answer carries a Date header, from a clock this far ahead of ours (negative: behind),
  // the way a cloud looks to an office whose clock is wrong.
  int64_t ClockOffsetSeconds = 0;
};

// Reads a scenario from its JSON form (member names as in the structs, lower camel case:
// {"seed": 7, "codes": [{"code": "ELVO-AAAA-BBBBBBBB", "customerKeyStatus": "ready"}],
//  "release": {"version": "...", "file": "..."}, "tunnelClient": {"file": "..."},
//  "faults": {"/api/resolve": {"status": 500, "body": ""}}, "clockOffsetSeconds": 11520}).
connector::Result<Scenario> ParseScenario(const std::string& json);
connector::Result<Fault> ParseFault(const connector::Json& j);

struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;

  // The value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

class Server {
 public:
  explicit Server(Scenario scenario = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (0 = any free port) and serves on a thread of its own; returns the port.
  connector::Result<int> Start(const std::string& host = "127.0.0.1", int port = 0);
  // Ends waits in progress, stops serving and joins the thread. Safe to call twice.
  void Stop();

  int Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  std::vector<std::string> HeartbeatBodies() const;
  void SetFault(const std::string& path, Fault fault);
  void ClearFaults();
  void SetRelease(std::optional<OfferedRelease> release);
  void SetTunnelClient(std::optional<FileDownload> download);
  void AddCode(SetupCode code);
  // The offset of the Date header of later answers from our clock (see Scenario).
  void SetClockOffset(int64_t seconds);
  // The code as the service sees it (with derived tokens), or nullopt.
  std::optional<SetupCode> Code(const std::string& code) const;
  // The SHA-256 of the tunnel client file, or empty.
  std::string TunnelClientSHA256() const;
  std::string TunnelClientURL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devcloud
