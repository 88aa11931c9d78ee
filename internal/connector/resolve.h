#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/connector/ehr_metadata.h"
#include "internal/connector/error.h"

namespace connector {

inline constexpr std::chrono::milliseconds kSetupCallTimeout{30000};

// Success body of /api/resolve.
struct ResolveResponse {
  std::string Token;  // tunnel token: a credential, never logged
  std::string ActivationToken;
  std::string ActivationTokenExpiresAt;
  std::string OrganizationID;
  std::string PracticeName;
  std::string TunnelHostname;
  int64_t TargetPort = 0;

  bool operator==(const ResolveResponse&) const = default;
};

// Success body of /api/activated.
struct ActivateResponse {
  bool Success = false;
  std::string Status;
  std::string ManagementToken;  // never logged
  int64_t ManagementPort = 0;

  bool operator==(const ActivateResponse&) const = default;
};

// Turns a setup code into the practice's identity and tunnel credentials (POST /api/resolve).
[[nodiscard]] Result<ResolveResponse> ResolveSetup(const std::string& apiBase, const std::string& code);

// Tells the cloud that the install is live and receives the management token and port
// (POST /api/activated). metadata may be null. The answer's token is not blank and its port is
// positive (9090 when the cloud gave none).
[[nodiscard]] Result<ActivateResponse> ActivateSetup(const std::string& apiBase, const std::string& code,
                                                     const std::string& activationToken,
                                                     int64_t detectedPort, int64_t managementPort,
                                                     const OpenDentalMetadata* metadata);

// The `error` member of a cloud error body, when the body is a JSON object whose `error` is a
// string; nullopt when the body is not such an object. Shared by the cloud calls.
std::optional<std::string> apiErrorText(const std::string& body);

}  // namespace connector
