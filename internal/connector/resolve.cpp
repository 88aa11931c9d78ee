#include "internal/connector/resolve.h"

#include <array>
#include <optional>

#include "internal/connector/config.h"
#include "internal/connector/http_client.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/redact.h"
#include "internal/connector/strings.h"

namespace connector {
namespace {

std::string encodeResolveRequest(const std::string& code) {
  Json j = Json::object();
  j["code"] = code;
  return EncodeJSON(j);
}

std::string encodeActivateRequest(const std::string& code, const std::string& activationToken,
                                  int64_t detectedPort, int64_t managementPort,
                                  const OpenDentalMetadata* metadata) {
  Json j = Json::object();
  j["code"] = code;
  j["activationToken"] = activationToken;
  j["detectedPort"] = detectedPort;
  if (managementPort != 0) j["managementPort"] = managementPort;
  if (metadata != nullptr && !metadata->RegistrationKey.empty()) {
    j["registrationKey"] = metadata->RegistrationKey;
  }
  if (metadata != nullptr && !metadata->PracticeTitle.empty()) {
    j["practiceTitle"] = metadata->PracticeTitle;
  }
  return EncodeJSON(j);
}

Status decodeResolveResponse(const Json& doc, ResolveResponse& out) {
  const std::array<JsonField, 7> fields{{
      {"token", &out.Token},
      {"activationToken", &out.ActivationToken},
      {"activationTokenExpiresAt", &out.ActivationTokenExpiresAt},
      {"organizationId", &out.OrganizationID},
      {"practiceName", &out.PracticeName},
      {"tunnelHostname", &out.TunnelHostname},
      {"targetPort", &out.TargetPort},
  }};
  return DecodeObject(doc, fields, OnTypeMismatch::Fail);
}

Status decodeActivateResponse(const Json& doc, ActivateResponse& out) {
  const std::array<JsonField, 4> fields{{
      {"success", &out.Success},
      {"status", &out.Status},
      {"managementToken", &out.ManagementToken},
      {"managementPort", &out.ManagementPort},
  }};
  return DecodeObject(doc, fields, OnTypeMismatch::Fail);
}

// The `error` text worth quoting: present and not blank.
std::optional<std::string> quotableError(const std::string& body) {
  if (body.empty()) return std::nullopt;
  auto text = apiErrorText(body);
  if (!text || IsBlank(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> apiErrorText(const std::string& body) {
  auto doc = ParseJSON(body);
  if (!doc) return std::nullopt;
  std::string text;
  const std::array<JsonField, 1> fields{{{"error", &text}}};
  if (!DecodeObject(*doc, fields, OnTypeMismatch::Fail)) return std::nullopt;
  return text;
}

Result<ResolveResponse> ResolveSetup(const std::string& apiBase, const std::string& code) {
  const std::string body = encodeResolveRequest(code);
  HttpClient client(kSetupCallTimeout);
  auto resp = client.PostJSON(CloudURL(apiBase, "/api/resolve"), body);
  if (!resp) return Fail(resp.error());

  // A success whose body broke off is a transport failure; a refusal keeps what was read of its
  // reason.
  if (resp->status < 300) {
    if (resp->bodyError) return Fail(*resp->bodyError);
    auto doc = ParseFirstJSONValue(resp->body);
    if (!doc) return Fail(doc.error());
    ResolveResponse out;
    if (auto st = decodeResolveResponse(*doc, out); !st) return Fail(st.error());
    return out;
  }
  if (auto text = quotableError(resp->body)) {
    return Failf("resolve failed with status {}: {}", resp->status, OutsideExcerpt(*text));
  }
  if (!resp->body.empty()) {
    return Failf("resolve failed with status {}: {}", resp->status, OutsideExcerpt(TrimSpace(resp->body)));
  }
  return Failf("resolve failed with status {}", resp->status);
}

Result<ActivateResponse> ActivateSetup(const std::string& apiBase, const std::string& code,
                                       const std::string& activationToken, int64_t detectedPort,
                                       int64_t managementPort, const OpenDentalMetadata* metadata) {
  const std::string body =
      encodeActivateRequest(code, activationToken, detectedPort, managementPort, metadata);
  HttpClient client(kSetupCallTimeout);
  auto resp = client.PostJSON(CloudURL(apiBase, "/api/activated"), body);
  if (!resp) return Fail(resp.error());

  if (resp->status < 300) {
    if (resp->bodyError) return Fail(*resp->bodyError);
    ActivateResponse out;
    if (!resp->body.empty()) {
      auto doc = ParseJSON(resp->body);
      if (!doc) return Fail(Wrap("parse activation response", doc.error()));
      if (auto st = decodeActivateResponse(*doc, out); !st) {
        return Fail(Wrap("parse activation response", st.error()));
      }
    }
    if (IsBlank(out.ManagementToken)) {
      return Fail("activation response did not include managementToken");
    }
    if (out.ManagementPort <= 0) out.ManagementPort = kDefaultManagementPort;
    // A port the socket layer would wrap (or the config's int would cut) is refused here, before
    // the install saves it and the daemon listens somewhere nobody expects.
    if (out.ManagementPort > kMaxPort) {
      return Failf("activation response managementPort {} is outside 1-65535", out.ManagementPort);
    }
    return out;
  }
  // The error member is the only part of a refusal we quote: a raw body could be anything.
  if (auto text = quotableError(resp->body)) {
    return Failf("activation failed with status {}: {}", resp->status, OutsideExcerpt(*text));
  }
  return Failf("activation failed with status {}", resp->status);
}

}  // namespace connector
