#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/connector/ehr_metadata.h"
#include "internal/connector/error.h"
#include "internal/connector/log.h"

namespace connector {

inline constexpr std::chrono::milliseconds kCustomerKeyCallTimeout{45000};

// The `validation` member of a customer-key answer.
struct CustomerKeyValidation {
  bool Ok = false;
  std::string Message;
};

// The body of a /api/opendental/customer-key answer, read for every status.
struct CustomerKeyResponse {
  std::string Status;
  std::string CustomerKey;  // a credential: shown to the office, never logged
  std::string CustomerKeyLast4;
  std::string RegistrationKey;
  std::string PracticeTitle;
  std::string ProvisionedAt;
  std::optional<CustomerKeyValidation> Validation;  // absent or null: no check was made
  std::string Error;
};

// Outcome of the install-time check.
struct CustomerKeyFetchResult {
  std::string Status;  // "unprovisioned", "assigned" or "ready"
  std::string CustomerKey;
  std::string CustomerKeyLast4;
  std::string PracticeName;
  std::string Message;  // only when unprovisioned

  bool operator==(const CustomerKeyFetchResult&) const = default;
};

// What one customer-key request gave back.
struct CustomerKeyAnswer {
  CustomerKeyResponse Response;
  bool Unprovisioned = false;  // 409 with status exactly "unprovisioned"
};

// One POST /api/opendental/customer-key. metadata may be null; validate asks the cloud to check
// the key now.
[[nodiscard]] Result<CustomerKeyAnswer> fetchCustomerKey(const std::string& apiBase,
                                                         const std::string& code,
                                                         const std::string& activationToken,
                                                         const OpenDentalMetadata* metadata,
                                                         bool validate);

// The install's check that the practice's EHR customer key is provisioned. logger may be null.
[[nodiscard]] Result<CustomerKeyFetchResult> FetchCustomerKeyForInstall(
    const std::string& apiBase, const std::string& code, const std::string& activationToken,
    const OpenDentalMetadata* metadata, Logger* logger);

// Asks the cloud once whether the office's key works now.
[[nodiscard]] Result<bool> ValidateCustomerKeyOnce(const std::string& apiBase, const std::string& code,
                                                   const std::string& activationToken);

}  // namespace connector
