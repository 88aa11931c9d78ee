#include "tools/devcloud/devcloud_server.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "internal/connector/fileutil.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"

namespace devcloud {

using connector::Json;
using connector::JsonField;
using connector::OnTypeMismatch;
using connector::Result;
using connector::Status;

namespace {

// ---- scenario parsing ----------------------------------------------------------------------

Status decodeCode(const Json& j, SetupCode& c) {
  // Maps each JSON key to its SetupCode member. The status goes back unchanged, so ParseScenario
  // stops at the first code that does not decode.
  const std::array<JsonField, 14> fields{{
      {"code", &c.Code},
      {"practiceName", &c.PracticeName},
      {"organizationId", &c.OrganizationID},
      {"tunnelHostname", &c.TunnelHostname},
      {"token", &c.Token},
      {"activationToken", &c.ActivationToken},
      {"activationTokenExpiresAt", &c.ActivationTokenExpiresAt},
      {"targetPort", &c.TargetPort},
      {"managementToken", &c.ManagementToken},
      {"managementPort", &c.ManagementPort},
      {"customerKey", &c.CustomerKey},
      {"customerKeyStatus", &c.CustomerKeyStatus},
      {"practiceTitle", &c.PracticeTitle},
      {"validateOkAfter", &c.ValidateOkAfter},
  }};
  return connector::DecodeObject(j, fields, OnTypeMismatch::Fail);
}

Status decodeRelease(const Json& j, OfferedRelease& r) {
  // The digest is decoded into a plain Json so that only a string sets r.SHA256; null or any other
  // type leaves it unset, and handleVersion then reports the file's computed digest instead.
  Json sha;
  const std::array<JsonField, 8> fields{{
      {"version", &r.Version},
      {"file", &r.File},
      {"path", &r.Path},
      {"servePath", &r.ServePath},
      {"sha256", &sha},
      {"builtAt", &r.BuiltAt},
      {"gitCommit", &r.GitCommit},
      {"filename", &r.Filename},
  }};
  if (auto st = connector::DecodeObject(j, fields, OnTypeMismatch::Fail); !st) return st;
  if (sha.is_string()) r.SHA256 = sha.get<std::string>();
  return connector::Ok();
}

Status decodeDownload(const Json& j, FileDownload& d) {
  const std::array<JsonField, 2> fields{{{"file", &d.File}, {"path", &d.Path}}};
  return connector::DecodeObject(j, fields, OnTypeMismatch::Fail);
}

// ---- helpers -------------------------------------------------------------------------------

uint64_t fnv1a(std::string_view s, uint64_t h = 1469598103934665603ull) {
  // FNV-1a over the bytes: xor each byte in, then multiply. Passing one call's result as the next
  // call's h chains inputs, as derivedToken does.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A token that looks random but depends only on the seed, the code and its purpose.
std::string derivedToken(uint64_t seed, const std::string& code, std::string_view purpose,
                         size_t hexChars) {
  // Seed, then code, then purpose are folded into the generator's seed, so each purpose gives its
  // own stream: "org" and "host" tokens for the same code differ, yet both repeat for the same
  // seed.
  std::mt19937_64 gen(fnv1a(purpose, fnv1a(code, seed ^ 0x9E3779B97F4A7C15ull)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < hexChars) {
    uint64_t v = gen();
    // Each 64-bit draw gives at most 16 hex digits, lowest nibble first. For example, 12 digits
    // use part of one draw, and 48 digits use exactly three draws.
    for (int i = 0; i < 16 && out.size() < hexChars; ++i, v >>= 4) out += kHex[v & 0xF];
  }
  return out;
}

std::string jsonText(const Json& j) { return connector::EncodeJSON(j); }

Json errorBody(const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  return j;
}

void answerJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(jsonText(body), "application/json");
}

Json requestJSON(const httplib::Request& req) {
  auto doc = connector::ParseJSON(req.body);
  // A body that is not JSON, or not an object, becomes an empty object, so later lookups see empty
  // strings and answer 404 rather than failing to parse.
  return doc && doc->is_object() ? *doc : Json::object();
}

// Gives "" when the key is missing or its value is not a string.
std::string stringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Used both for the scenario's faults and for POST /_dev/faults, so both accept the same fields.
Result<Fault> ParseFault(const Json& j) {
  Fault f;
  Json body;
  const std::array<JsonField, 7> fields{{
      {"status", &f.Status},
      {"body", &body},
      {"contentType", &f.ContentType},
      {"delayMs", &f.DelayMs},
      {"redirectTo", &f.RedirectTo},
      {"stallAfterBytes", &f.StallAfterBytes},
      {"times", &f.Times},
  }};
  if (auto st = connector::DecodeObject(j, fields, OnTypeMismatch::Fail); !st) {
    return connector::Fail(st.error());
  }
  // A string body is sent as it stands, and a null body leaves Body unset so handle falls back to
  // its default error text.
  if (body.is_string()) {
    f.Body = body.get<std::string>();
  } else if (!body.is_null()) {
    f.Body = jsonText(body);  // a JSON value given inline is sent as its text
  }
  return f;
}

Result<Scenario> ParseScenario(const std::string& json) {
  auto doc = connector::ParseJSON(json);
  if (!doc) return connector::Fail(doc.error());
  if (!doc->is_object()) return connector::Fail("scenario must be a JSON object");
  Scenario s;
  // A null seed counts as absent and leaves Seed empty, so the Server constructor picks a random
  // one.
  if (auto it = doc->find("seed"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return connector::Fail("scenario seed must be an integer");
    s.Seed = it->get<uint64_t>();
  }
  // A "codes" value that is not an array is ignored rather than reported.
  if (auto it = doc->find("codes"); it != doc->end() && it->is_array()) {
    for (const auto& c : *it) {
      SetupCode code;
      if (auto st = decodeCode(c, code); !st) return connector::Fail(st.error());
      // Codes are stored by their Code value, so an empty one is refused here.
      if (code.Code.empty()) return connector::Fail("scenario code without \"code\"");
      s.Codes.push_back(std::move(code));
    }
  }
  if (auto it = doc->find("release"); it != doc->end() && it->is_object()) {
    OfferedRelease r;
    if (auto st = decodeRelease(*it, r); !st) return connector::Fail(st.error());
    s.Release = std::move(r);
  }
  if (auto it = doc->find("tunnelClient"); it != doc->end() && it->is_object()) {
    FileDownload d;
    if (auto st = decodeDownload(*it, d); !st) return connector::Fail(st.error());
    s.TunnelClient = std::move(d);
  }
  // The offset only shifts the Date header that every answer carries.
  if (auto it = doc->find("clockOffsetSeconds"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return connector::Fail("scenario clockOffsetSeconds must be an integer");
    s.ClockOffsetSeconds = it->get<int64_t>();
  }
  // Each fault is stored under the request path it applies to, which handle matches exactly
  // against req.path.
  if (auto it = doc->find("faults"); it != doc->end() && it->is_object()) {
    for (const auto& [path, fj] : it->items()) {
      auto f = ParseFault(fj);
      if (!f) return connector::Fail(f.error());
      s.Faults[path] = std::move(*f);
    }
  }
  return s;
}

// Header names are compared without regard to ASCII case, and the first match wins.
std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (connector::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// ---- the server ----------------------------------------------------------------------------

struct Server::Impl {
  // Guards every container, stopping, release and tunnelClient. listenDone and clockOffsetSeconds
  // are atomics because they are read without it.
  mutable std::mutex mu;
  std::condition_variable cv;  // ends injected waits on Stop
  bool stopping = false;

  uint64_t seed = 0;
  std::map<std::string, SetupCode> codes;
  // Counted by handleCustomerKey; cleared for a code by AddCode and for every code by /_dev/reset.
  std::map<std::string, int> validations;  // validation calls per code
  std::optional<OfferedRelease> release;
  std::optional<FileDownload> tunnelClient;
  std::map<std::string, Fault> faults;
  // How often each path's fault has fired, kept only for faults with a positive Times.
  std::map<std::string, int> faultUses;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> heartbeats;

  httplib::Server svr;
  std::thread thread;
  std::atomic<bool> listenDone{false};
  std::atomic<int64_t> clockOffsetSeconds{0};
  int port = 0;

  // Fills only the fields left empty, so values set by the scenario stay. AddCode calls this while
  // holding mu.
  void completeCode(SetupCode& c) const {
    auto tok = [&](std::string_view purpose, size_t n) { return derivedToken(seed, c.Code, purpose, n); };
    if (c.OrganizationID.empty()) c.OrganizationID = "org-" + tok("org", 12);
    if (c.TunnelHostname.empty()) c.TunnelHostname = "practice-" + tok("host", 8) + ".tunnel.example";
    if (c.Token.empty()) c.Token = "tunnel-" + tok("tunnel", 48);
    if (c.ActivationToken.empty()) c.ActivationToken = "act-" + tok("activation", 32);
    if (c.ManagementToken.empty()) c.ManagementToken = "mgmt-" + tok("management", 40);
    if (c.CustomerKey.empty()) c.CustomerKey = "ck" + tok("customerkey", 30);
  }

  // Waits up to ms; false when the server is stopping.
  bool pause(int ms) {
    // Zero or negative means no wait. Otherwise the wait ends early once Stop sets stopping and
    // notifies cv.
    if (ms <= 0) return true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    return !stopping;
  }

  // With Times 2, the first two requests to the path get the fault and the second one erases it;
  // Times 0 or below keeps the fault forever. A copy is returned so the caller can use it after
  // the lock is released.
  std::optional<Fault> takeFault(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = faults.find(path);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    if (f.Times > 0) {
      if (++faultUses[path] >= f.Times) faults.erase(it);
    }
    return f;
  }

  // The copy is built before taking the lock; only the push onto requests needs mu.
  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.Method = req.method;
    r.Path = req.path;
    r.Body = req.body;
    for (const auto& [k, v] : req.headers) {
      // httplib files the connection's addresses among the headers; they were never sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.Headers.emplace_back(k, v);
    }
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }

  // ---- endpoints ----

  void handleResolve(const httplib::Request& req, httplib::Response& res) {
    const std::string code = stringMember(requestJSON(req), "code");
    std::lock_guard lock(mu);
    auto it = codes.find(code);
    // An unknown code, including the empty one from a body without "code", gets 404.
    if (it == codes.end()) return answerJSON(res, 404, errorBody("setup code not found"));
    const SetupCode& c = it->second;
    Json j = Json::object();
    j["token"] = c.Token;
    j["activationToken"] = c.ActivationToken;
    j["activationTokenExpiresAt"] = c.ActivationTokenExpiresAt;
    j["organizationId"] = c.OrganizationID;
    j["practiceName"] = c.PracticeName;
    j["tunnelHostname"] = c.TunnelHostname;
    j["targetPort"] = c.TargetPort;
    answerJSON(res, 200, j);
  }

  // The code of a request that must also carry its activation token; answers the refusal itself.
  const SetupCode* authorisedCode(const Json& body, httplib::Response& res) {
    auto it = codes.find(stringMember(body, "code"));
    if (it == codes.end()) {
      answerJSON(res, 404, errorBody("setup code not found"));
      return nullptr;
    }
    // completeCode always fills ActivationToken with a non-empty value, so a body without the
    // token compares "" against it and gets 401.
    if (stringMember(body, "activationToken") != it->second.ActivationToken) {
      answerJSON(res, 401, errorBody("activation token is not valid"));
      return nullptr;
    }
    return &it->second;
  }

  void handleActivated(const httplib::Request& req, httplib::Response& res) {
    const Json body = requestJSON(req);
    std::lock_guard lock(mu);
    const SetupCode* c = authorisedCode(body, res);
    if (c == nullptr) return;
    Json j = Json::object();
    j["success"] = true;
    j["status"] = "activated";
    j["managementToken"] = c->ManagementToken;
    // A port of 0 leaves the field out of the answer.
    if (c->ManagementPort != 0) j["managementPort"] = c->ManagementPort;
    answerJSON(res, 200, j);
  }

  void handleCustomerKey(const httplib::Request& req, httplib::Response& res) {
    const Json body = requestJSON(req);
    std::lock_guard lock(mu);
    const SetupCode* found = authorisedCode(body, res);
    if (found == nullptr) return;
    // The entry is looked up again through the map to get a mutable reference, since validation
    // may change its status. The code is known to exist, so operator[] inserts nothing.
    SetupCode& c = codes[found->Code];
    // An unprovisioned key gets 409 even when validation was asked for, and no validation attempt
    // is counted.
    if (c.CustomerKeyStatus == "unprovisioned") {
      Json j = Json::object();
      j["status"] = "unprovisioned";
      j["error"] = "customer key has not been provisioned for this practice yet";
      return answerJSON(res, 409, j);
    }
    Json validation;
    auto v = body.find("validate");
    if (v != body.end() && v->is_boolean() && v->get<bool>()) {
      // With ValidateOkAfter 3, calls 1 and 2 report ok false, call 3 sets the status to
      // "assigned" and reports ok true, and later calls stay ok. A value of 0 or 1 accepts the
      // first call.
      const int n = ++validations[c.Code];
      const bool ok = n >= c.ValidateOkAfter;
      if (ok) c.CustomerKeyStatus = "assigned";
      validation = Json::object();
      validation["ok"] = ok;
      validation["message"] = ok ? "customer key accepted by the EHR API"
                                 : "the EHR API does not accept the customer key yet";
    }
    const std::string& key = c.CustomerKey;
    Json j = Json::object();
    j["status"] = c.CustomerKeyStatus;
    j["customerKey"] = key;
    // The last four characters, or the whole key when it is shorter than four.
    j["customerKeyLast4"] = key.size() >= 4 ? key.substr(key.size() - 4) : key;
    // Echoes the caller's registrationKey back, or "" when the body has none.
    j["registrationKey"] = stringMember(body, "registrationKey");
    j["practiceTitle"] = c.PracticeTitle.empty() ? c.PracticeName : c.PracticeTitle;
    j["provisionedAt"] = "2026-01-01T00:00:00Z";
    if (!validation.is_null()) j["validation"] = validation;
    answerJSON(res, 200, j);
  }

  // Stores the body as raw text; /_dev/heartbeats parses it when it is read.
  void handleHeartbeat(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      heartbeats.push_back(req.body);
    }
    Json j = Json::object();
    j["ok"] = true;
    answerJSON(res, 200, j);
  }

  // Without an explicit Path, the advertised path is "/releases/" followed by Filename.
  static std::string releasePath(const OfferedRelease& r) {
    return r.Path.empty() ? "/releases/" + r.Filename : r.Path;
  }
  // An explicit ServePath wins. Otherwise the advertised path is used when it starts with "/", and
  // any other path, such as a full URL, is served at "/releases/download".
  static std::string releaseServePath(const OfferedRelease& r) {
    if (!r.ServePath.empty()) return r.ServePath;
    const std::string p = releasePath(r);
    return p.starts_with("/") ? p : "/releases/download";
  }

  // The release is copied under the lock, so reading and hashing the file happen without holding
  // mu.
  void handleVersion(httplib::Response& res) {
    std::optional<OfferedRelease> r;
    {
      std::lock_guard lock(mu);
      r = release;
    }
    if (!r) return answerJSON(res, 404, errorBody("no release published"));
    auto content = connector::ReadFile(r->File);
    std::string digest;
    if (content) digest = connector::Sha256Hex(*content).value_or("");
    Json j = Json::object();
    j["version"] = r->Version;
    j["builtAt"] = r->BuiltAt;
    j["gitCommit"] = r->GitCommit;
    j["filename"] = r->Filename;
    j["path"] = releasePath(*r);
    // A configured SHA256 overrides the computed one. An unreadable file gives an empty digest and
    // a size of 0.
    j["sha256"] = r->SHA256.value_or(digest);
    j["sizeBytes"] = content ? static_cast<int64_t>(content->size()) : 0;
    answerJSON(res, 200, j);
  }

  // Serves a file from disk; a fault can make it stall part-way.
  void serveFile(const std::string& file, const std::optional<Fault>& fault, httplib::Response& res) {
    // The whole file is read into memory. The shared_ptr keeps the data alive for the content
    // provider, which httplib calls after this method has returned.
    auto content = connector::ReadFile(file);
    if (!content) return answerJSON(res, 404, errorBody("file not available"));
    auto data = std::make_shared<std::string>(std::move(*content));
    const int64_t stallAt = fault ? fault->StallAfterBytes : -1;
    const int stallMs = fault ? fault->DelayMs : 0;
    res.status = 200;
    res.set_content_provider(
        data->size(), "application/octet-stream",
        [this, data, stallAt, stallMs](size_t offset, size_t length, httplib::DataSink& sink) {
          // Sends at most 64 KiB per call.
          size_t n = std::min<size_t>(length, 64 * 1024);
          // Stalls when stallAt falls within [offset, offset+n). For example, with stallAt 100000,
          // offset 65536 and n 65536, only 34464 bytes are written before the pause. A stallAt of
          // -1, meaning no stall fault, never matches.
          const bool stallHere = stallAt >= 0 && static_cast<int64_t>(offset) <= stallAt &&
                                 stallAt < static_cast<int64_t>(offset + n);
          if (stallHere) n = static_cast<size_t>(stallAt) - offset;
          if (n > 0 && !sink.write(data->data() + offset, n)) return false;
          // A pause cut short by Stop returns false, which ends the transfer.
          if (stallHere && !pause(stallMs)) return false;
          return true;
        });
  }

  // ---- dispatch ----

  void handleDev(const httplib::Request& req, httplib::Response& res) {
    // Control endpoints are handled before record and takeFault, so they are never recorded or
    // faulted.
    if (req.method == "GET" && req.path == "/_dev/requests") {
      Json arr = Json::array();
      std::lock_guard lock(mu);
      for (const auto& r : requests) {
        Json h = Json::object();
        for (const auto& [k, v] : r.Headers) h[k] = v;
        Json j = Json::object();
        j["method"] = r.Method;
        j["path"] = r.Path;
        j["body"] = r.Body;
        j["headers"] = h;
        arr.push_back(j);
      }
      return answerJSON(res, 200, arr);
    }
    if (req.method == "GET" && req.path == "/_dev/heartbeats") {
      Json arr = Json::array();
      std::lock_guard lock(mu);
      for (const auto& b : heartbeats) {
        auto doc = connector::ParseJSON(b);
        // A heartbeat body that is not JSON is returned as a JSON string.
        arr.push_back(doc ? *doc : Json(b));
      }
      return answerJSON(res, 200, arr);
    }
    if (req.method == "GET" && req.path == "/_dev/info") {
      Json j = Json::object();
      j["baseUrl"] = baseURL();
      std::optional<FileDownload> tc;
      std::optional<OfferedRelease> r;
      {
        std::lock_guard lock(mu);
        tc = tunnelClient;
        r = release;
      }
      if (tc) {
        Json t = Json::object();
        t["url"] = baseURL() + tc->Path;
        t["sha256"] = fileDigest(tc->File);
        j["tunnelClient"] = t;
      }
      if (r) {
        Json rj = Json::object();
        rj["version"] = r->Version;
        rj["path"] = releasePath(*r);
        rj["servePath"] = releaseServePath(*r);
        j["release"] = rj;
      }
      return answerJSON(res, 200, j);
    }
    // Every entry is parsed before any is installed, so one bad entry leaves the faults unchanged.
    // Installing a fault restarts its use count.
    if (req.method == "POST" && req.path == "/_dev/faults") {
      auto doc = connector::ParseJSON(req.body);
      if (!doc || !doc->is_object()) return answerJSON(res, 400, errorBody("expected a JSON object"));
      std::map<std::string, Fault> parsed;
      for (const auto& [path, fj] : doc->items()) {
        auto f = ParseFault(fj);
        if (!f) return answerJSON(res, 400, errorBody(f.error().message()));
        parsed[path] = *f;
      }
      std::lock_guard lock(mu);
      for (auto& [path, f] : parsed) {
        faults[path] = f;
        faultUses.erase(path);
      }
      return answerJSON(res, 200, Json::object());
    }
    if (req.method == "POST" && req.path == "/_dev/faults/clear") {
      std::lock_guard lock(mu);
      faults.clear();
      faultUses.clear();
      return answerJSON(res, 200, Json::object());
    }
    // Clears recorded traffic and validation counts, but keeps codes, faults and the release.
    if (req.method == "POST" && req.path == "/_dev/reset") {
      std::lock_guard lock(mu);
      requests.clear();
      heartbeats.clear();
      validations.clear();
      return answerJSON(res, 200, Json::object());
    }
    answerJSON(res, 404, errorBody("not found"));
  }

  // Order matters: control paths first, then record, then the fault check, which comes before
  // normal routing so a fault can replace any endpoint's answer.
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/_dev/")) return handleDev(req, res);
    record(req);

    const std::optional<Fault> fault = takeFault(req.path);
    if (fault) {
      // For a streamed fault, DelayMs becomes the stall length inside serveFile rather than a wait
      // before answering.
      const bool streamed = fault->StallAfterBytes >= 0;
      if (!streamed && !pause(fault->DelayMs)) return answerJSON(res, 503, errorBody("stopping"));
      // A redirect takes precedence over an injected status.
      if (!fault->RedirectTo.empty()) {
        res.status = 302;
        res.set_header("Location", fault->RedirectTo);
        return;
      }
      // A Status of 0 injects no status, so a fault that only delays falls through to normal
      // handling.
      if (fault->Status != 0) {
        res.status = fault->Status;
        res.set_content(fault->Body.value_or(jsonText(errorBody("injected failure"))),
                        fault->ContentType);
        return;
      }
    }

    const std::string& p = req.path;
    const bool post = req.method == "POST";
    const bool get = req.method == "GET";
    if (p == "/api/resolve" && post) return handleResolve(req, res);
    if (p == "/api/activated" && post) return handleActivated(req, res);
    if (p == "/api/opendental/customer-key" && post) return handleCustomerKey(req, res);
    if (p == "/api/heartbeat" && post) return handleHeartbeat(req, res);
    if (p == "/api/version" && get) return handleVersion(res);

    std::optional<OfferedRelease> r;
    std::optional<FileDownload> tc;
    {
      std::lock_guard lock(mu);
      r = release;
      tc = tunnelClient;
    }
    // The fault is handed on so that StallAfterBytes applies to release and tunnel-client
    // downloads.
    if (get && r && p == releaseServePath(*r)) return serveFile(r->File, fault, res);
    if (get && tc && p == tc->Path) return serveFile(tc->File, fault, res);
    answerJSON(res, 404, errorBody("not found"));
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Gives "" when the file cannot be read or hashed.
  static std::string fileDigest(const std::string& file) {
    auto content = connector::ReadFile(file);
    if (!content) return "";
    return connector::Sha256Hex(*content).value_or("");
  }
};

Server::Server(Scenario scenario) : impl_(std::make_unique<Impl>()) {
  // The seed is set before codes are added, because AddCode derives missing tokens from it.
  impl_->seed = scenario.Seed ? *scenario.Seed : std::random_device{}() * 0x100000001ull;
  for (auto& c : scenario.Codes) AddCode(std::move(c));
  impl_->release = std::move(scenario.Release);
  impl_->tunnelClient = std::move(scenario.TunnelClient);
  impl_->faults = std::move(scenario.Faults);
  impl_->clockOffsetSeconds = scenario.ClockOffsetSeconds;

  // Each method is routed with a catch-all pattern to handle, which does its own path dispatch.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->svr.Get(".*", handler);
  impl_->svr.Post(".*", handler);
  impl_->svr.Put(".*", handler);
  impl_->svr.Delete(".*", handler);
  impl_->svr.Patch(".*", handler);
  impl_->svr.Options(".*", handler);
  // httplib only notices a stop between keep-alive waits; a short idle limit keeps Stop quick
  // while a client still holds a connection open.
  // Every answer tells the time, as real servers' answers do (IMF-fixdate, always GMT).
  impl_->svr.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    // The clock offset is applied here only; the Date header shifts by that many seconds.
    const auto now = std::chrono::system_clock::now() + std::chrono::seconds(impl_->clockOffsetSeconds.load());
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    res.set_header("Date", buf);
  });
  impl_->svr.set_keep_alive_timeout(1);
  impl_->svr.set_tcp_nodelay(true);
}

Server::~Server() { Stop(); }

Result<int> Server::Start(const std::string& host, int port) {
  int bound = port;
  // Port 0 lets the system choose a free port, and the port actually bound is returned.
  if (port == 0) {
    bound = impl_->svr.bind_to_any_port(host);
    if (bound <= 0) return connector::Failf("devcloud: cannot bind {}", host);
  } else if (!impl_->svr.bind_to_port(host, port)) {
    return connector::Failf("devcloud: cannot bind {}:{}", host, port);
  }
  // Set before the thread starts, so baseURL is right as soon as Start returns.
  impl_->port = bound;
  // The socket already listens, so clients may connect before the accept loop runs.
  impl_->thread = std::thread([this] {
    impl_->svr.listen_after_bind();
    // Set whenever listen returns, even on failure, so the wait loop in Stop cannot spin forever.
    impl_->listenDone = true;
  });
  return bound;
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Without a running thread, or on a second call such as the destructor's after an explicit Stop,
  // only the stopping flag is set.
  if (!impl_->thread.joinable()) return;
  // httplib ignores a stop that comes before its accept loop has started.
  while (!impl_->svr.is_running() && !impl_->listenDone) std::this_thread::yield();
  impl_->svr.stop();
  impl_->thread.join();
}

int Server::Port() const { return impl_->port; }
std::string Server::BaseURL() const { return impl_->baseURL(); }

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Filters a copied snapshot, so each entry can be moved out of the copy.
std::vector<RecordedRequest> Server::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (r.Path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Server::HeartbeatBodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heartbeats;
}

// Clears the use count so Times counts again from zero.
void Server::SetFault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[path] = std::move(fault);
  impl_->faultUses.erase(path);
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
  impl_->faultUses.clear();
}

void Server::SetRelease(std::optional<OfferedRelease> release) {
  std::lock_guard lock(impl_->mu);
  impl_->release = std::move(release);
}

void Server::SetTunnelClient(std::optional<FileDownload> download) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnelClient = std::move(download);
}

void Server::SetClockOffset(int64_t seconds) { impl_->clockOffsetSeconds = seconds; }

// Replacing an existing code also resets its validation count.
void Server::AddCode(SetupCode code) {
  std::lock_guard lock(impl_->mu);
  impl_->completeCode(code);
  impl_->validations.erase(code.Code);
  impl_->codes[code.Code] = std::move(code);
}

// Returns a copy that includes the tokens completeCode derived.
std::optional<SetupCode> Server::Code(const std::string& code) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->codes.find(code);
  if (it == impl_->codes.end()) return std::nullopt;
  return it->second;
}

std::string Server::TunnelClientSHA256() const {
  std::optional<FileDownload> tc;
  {
    std::lock_guard lock(impl_->mu);
    tc = impl_->tunnelClient;
  }
  return tc ? Impl::fileDigest(tc->File) : "";
}

std::string Server::TunnelClientURL() const {
  std::lock_guard lock(impl_->mu);
  // "" when no tunnel client is configured.
  return impl_->tunnelClient ? impl_->baseURL() + impl_->tunnelClient->Path : "";
}

}  // namespace devcloud
