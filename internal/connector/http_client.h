#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/error.h"

namespace connector {

class Logger;

// An HTTP response held in memory.
struct HttpResponse {
  long status = 0;
  std::string body;  // at most HttpClient::kMaxBodyBytes; the rest of a longer body is not read
  // Set when the final status had arrived but reading the body then failed (the peer hung up
  // mid-body, the time-out struck): body holds what was read, and this is the transport error.
  std::optional<Error> bodyError;
  // The answer's Date header minus our clock when the answer arrived (positive: our clock is
  // behind the server's); nullopt when the answer carried no usable Date.
  std::optional<std::chrono::seconds> clockOffset;
};

// Whether PostJSON reads the body of a success (status below 300).
enum class SuccessBody { Read, Skip };

// Receives the body of a streamed response chunk by chunk; an error stops the transfer and is
// returned by the call.
using BodySink = std::function<Status(std::string_view chunk)>;

// A small HTTP client over libcurl: redirects are followed (at most 10; never from https to plain
// http, and for a POST only on its own scheme, host and port), the overall time-out
// (0 = none) covers connecting, sending, redirects and reading the whole body, and the stop token
// aborts a transfer at once (the call then fails with an error of kind Cancelled; a time-out has
// kind Timeout). Transport failures carry libcurl's own error text. Only http and https URLs are
// fetched. The client keeps one connection cache for its life, so a long-lived client reuses its
// connections. One client may be used by one thread at a time.
//
// An office network as it is:
// - Each request goes through the proxy ResolveProxy chooses for its URL (the environment, else
//   the system's settings for this process's scope, else directly). A proxy that asks for
//   credentials gets this computer's own logon (Negotiate or NTLM; with a Windows build through
//   SSPI), never a stored password; credentials written into a proxy URL are used as given. With
//   a logger, the proxy in use is logged (without credentials) the first time and whenever it
//   changes for a host. A failure on the way through a proxy names it.
// - Certificate revocation is checked on a best-effort basis: revocation servers that cannot be
//   reached (locked-down servers, inspecting firewalls) do not fail the call, while a certificate
//   that is known to be revoked still does.
// - When a server's certificate is refused, a second handshake to the same server (through the
//   same proxy) that sends no request reads the certificate that was presented, and the error
//   says in plain words what is wrong: its issuer (an inspecting firewall or antivirus program),
//   or its dates against this computer's clock.
// - Every answer's Date header is recorded (RecordServerClock) and returned as clockOffset.
class HttpClient {
 public:
  // In-memory bodies are cut at this size: the transfer stops there and the call returns what it
  // has read. Cloud answers are a few hundred bytes; the cap only keeps a misbehaving server from
  // filling our memory.
  static constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

  // logger (may be null; must outlive the client) receives the proxy-in-use lines.
  explicit HttpClient(std::chrono::milliseconds timeout, Logger* logger = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST with the body and the single header "Content-Type: application/json" (libcurl's own
  // "Expect: 100-continue" is suppressed). A body that fails to arrive after the final status
  // gives the response with what was read and bodyError set. With SuccessBody::Skip the transfer
  // ends as soon as a success status is known, and its body is never read.
  [[nodiscard]] Result<HttpResponse> PostJSON(const std::string& url, std::string_view body,
                                              std::stop_token stop = {},
                                              SuccessBody success = SuccessBody::Read);
  // GET without a body or headers of our own. Any transfer failure, also one in the body, is an
  // error.
  [[nodiscard]] Result<HttpResponse> Get(const std::string& url, std::stop_token stop = {});
  // The same with header lines of the caller's ("Authorization: Bearer ..."), which libcurl sends
  // again on a redirect only to the same host.
  [[nodiscard]] Result<HttpResponse> GetWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                                                    std::stop_token stop = {});
  // GET with the header "Authorization: Bearer <token>", for the daemon's management API on this
  // computer. Redirects are not followed, so the token goes to the URL's own host and nowhere else.
  [[nodiscard]] Result<HttpResponse> GetWithBearer(const std::string& url, std::string_view token,
                                                   std::stop_token stop = {});

  // GET that streams the body without holding it. onStatus (may be empty) is called exactly once
  // with the final status (after redirects), before the first body byte reaches sink; then every
  // chunk of the body goes to sink, whatever the status. A caller that quotes the body of a
  // failure status collects those chunks itself (see StatusBodyCollector); a caller that only needs
  // the status returns an error from onStatus, which stops the transfer before any body byte is
  // read and is returned unchanged. An error from sink stops the transfer the same way. When the
  // transfer fails before the final status is known, onStatus is not called. Returns the status.
  [[nodiscard]] Result<long> GetStream(const std::string& url,
                                       const std::function<Status(long)>& onStatus,
                                       const BodySink& sink, std::stop_token stop = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Collects at most HttpClient::kMaxBodyBytes of a streamed body (later bytes are dropped), for
// callers of GetStream that quote the body of a failure status.
class StatusBodyCollector {
 public:
  Status Append(std::string_view chunk);
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// The URL of a cloud API operation: the base with every trailing "/" removed, then the path
// ("https://cloud.example//" + "/api/resolve" -> "https://cloud.example/api/resolve").
std::string CloudURL(std::string_view base, std::string_view path);

// Checks that a text is an absolute URL that libcurl can fetch (scheme, host, syntax); the error
// is the URL parser's text.
[[nodiscard]] Status CheckRequestURL(const std::string& url);

// Resolves a URI reference against a base URL (RFC 3986 section 5) with libcurl's URL API: an
// absolute URL is used unchanged, a path beginning with "/" replaces the base's path, any other
// reference is taken relative to the base. Nothing is percent-encoded on the way. Errors are the
// URL parser's text.
[[nodiscard]] Result<std::string> ResolveURLReference(const std::string& base,
                                                      const std::string& reference);

struct PresentedCertificate;

namespace detail {

// Whether a redirect from the URL `from` to the Location `location` may be followed: never from
// https to anything else, and for a request with a body (the credentials of every cloud call ride
// in it) only on its own scheme, host and port.
[[nodiscard]] Status CheckRedirect(const std::string& from, const std::string& location, bool carriesBody);

// The chain a server presents (leaf first), read the way a refused certificate is read: a
// handshake through the URL's proxy that sends no request. For proofs on platforms whose TLS
// library accepts what it should refuse (Wine's Schannel does not check the chain).
[[nodiscard]] Result<std::vector<PresentedCertificate>> ReadPresentedCertificates(const std::string& url,
                                                                                   std::chrono::milliseconds limit);

// The options one transfer was given (libcurl's option numbers; callbacks and bodies left out).
struct RecordedTransfer {
  std::string url;
  bool handshakeOnly = false;  // the certificate probe after a refused certificate
  std::map<int, long> numbers;
  std::map<int, std::string> texts;

  std::optional<long> Number(int option) const;
  std::optional<std::string> Text(int option) const;
};

// While one lives, every transfer started by an HttpClient of this process (requests and
// certificate probes alike) is recorded with the options it was set up with.
class CurlOptionRecorder {
 public:
  CurlOptionRecorder();
  ~CurlOptionRecorder();
  CurlOptionRecorder(const CurlOptionRecorder&) = delete;
  CurlOptionRecorder& operator=(const CurlOptionRecorder&) = delete;

  std::vector<RecordedTransfer> Transfers() const;
  void Add(RecordedTransfer t);

 private:
  mutable std::mutex mu_;
  std::vector<RecordedTransfer> transfers_;
};

}  // namespace detail

}  // namespace connector
