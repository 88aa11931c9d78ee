#include "internal/connector/provision.h"

#include <array>

#include "internal/connector/http_client.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/redact.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

std::string encodeCustomerKeyRequest(const std::string& code, const std::string& activationToken,
                                     const OpenDentalMetadata* metadata, bool validate) {
  Json j = Json::object();
  j["code"] = code;
  j["activationToken"] = activationToken;
  if (metadata != nullptr && !metadata->RegistrationKey.empty()) {
    j["registrationKey"] = metadata->RegistrationKey;
  }
  if (metadata != nullptr && !metadata->PracticeTitle.empty()) {
    j["practiceTitle"] = metadata->PracticeTitle;
  }
  if (validate) j["validate"] = true;
  return EncodeJSON(j);
}

// Reads what it can: a body that is not a JSON object leaves the record empty, and a member of
// the wrong type is skipped, so that a refusal in an unexpected shape still gets its status line.
CustomerKeyResponse decodeCustomerKeyResponse(const std::string& body) {
  CustomerKeyResponse out;
  if (body.empty()) return out;
  auto doc = ParseJSON(body);
  if (!doc) return out;
  Json validation;
  const std::array<JsonField, 8> fields{{
      {"status", &out.Status},
      {"customerKey", &out.CustomerKey},
      {"customerKeyLast4", &out.CustomerKeyLast4},
      {"registrationKey", &out.RegistrationKey},
      {"practiceTitle", &out.PracticeTitle},
      {"provisionedAt", &out.ProvisionedAt},
      {"validation", &validation},
      {"error", &out.Error},
  }};
  (void)DecodeObject(*doc, fields, OnTypeMismatch::Skip);
  if (validation.is_object()) {
    CustomerKeyValidation v;
    const std::array<JsonField, 2> inner{{{"ok", &v.Ok}, {"message", &v.Message}}};
    (void)DecodeObject(validation, inner, OnTypeMismatch::Skip);
    out.Validation = v;
  }
  return out;
}

}  // namespace

Result<CustomerKeyAnswer> fetchCustomerKey(const std::string& apiBase, const std::string& code,
                                           const std::string& activationToken,
                                           const OpenDentalMetadata* metadata, bool validate) {
  const std::string body = encodeCustomerKeyRequest(code, activationToken, metadata, validate);
  HttpClient client(kCustomerKeyCallTimeout);
  auto resp = client.PostJSON(CloudURL(apiBase, "/api/opendental/customer-key"), body);
  if (!resp) return Fail(resp.error());

  // A body that broke off (bodyError) still counts with what was read of it, whatever the status.
  CustomerKeyAnswer answer;
  answer.Response = decodeCustomerKeyResponse(resp->body);
  if (resp->status == 409 && answer.Response.Status == "unprovisioned") {
    answer.Unprovisioned = true;
    return answer;
  }
  if (resp->status < 300) return answer;
  const std::string tail =
      !answer.Response.Error.empty() ? OutsideExcerpt(answer.Response.Error) : OutsideExcerpt(TrimSpace(resp->body));
  return Failf("customer key flow failed with status {}: {}", resp->status, tail);
}

Result<CustomerKeyFetchResult> FetchCustomerKeyForInstall(const std::string& apiBase,
                                                          const std::string& code,
                                                          const std::string& activationToken,
                                                          const OpenDentalMetadata* metadata,
                                                          Logger* logger) {
  auto answer = fetchCustomerKey(apiBase, code, activationToken, metadata, false);
  if (!answer) return Fail(Wrap("customer key pre-check failed", answer.error()));
  const CustomerKeyResponse& r = answer->Response;

  CustomerKeyFetchResult result;
  if (answer->Unprovisioned) {
    if (logger != nullptr) {
      logger->Warn("customer key not provisioned for this practice \u2014 bailing install");
    }
    result.Status = "unprovisioned";
    result.Message = TrimSpace(r.Error);
    return result;
  }
  if (r.CustomerKey.empty()) return Fail("customer key response did not include a key");

  std::string status = TrimSpace(r.Status);
  if (status != "assigned" && status != "ready") status = "ready";
  if (logger != nullptr) {
    logger->Info(status == "assigned"
                     ? "customer key is already assigned and previously validated"
                     : "customer key is ready but not yet validated \u2014 office paste step required");
  }
  result.Status = status;
  result.CustomerKey = r.CustomerKey;
  result.CustomerKeyLast4 = r.CustomerKeyLast4;
  result.PracticeName = TrimSpace(r.PracticeTitle);
  return result;
}

Result<bool> ValidateCustomerKeyOnce(const std::string& apiBase, const std::string& code,
                                     const std::string& activationToken) {
  auto answer = fetchCustomerKey(apiBase, code, activationToken, nullptr, true);
  if (!answer) return Fail(answer.error());
  if (answer->Unprovisioned) return Fail("customer key is no longer provisioned for this practice");
  return answer->Response.Validation.has_value() && answer->Response.Validation->Ok;
}

}  // namespace connector
