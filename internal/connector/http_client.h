#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/connector/error.h"

namespace connector {

// An HTTP response held in memory.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// Receives the body of a streamed response chunk by chunk; an error stops the transfer and is
// returned by the call.
using BodySink = std::function<Status(std::string_view chunk)>;

// A small HTTP client over libcurl: redirects are followed, the overall time-out (0 = none) covers
// connecting, sending, redirects and reading the whole body, and the stop token aborts a transfer
// at once (the call then fails with an error of kind Cancelled). Transport failures carry libcurl's
// own error text. One client may be used by one thread at a time.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST with the body and the single header "Content-Type: application/json".
  Result<HttpResponse> PostJSON(const std::string& url, std::string_view body,
                                std::stop_token stop = {});
  // GET without a body or headers of our own.
  Result<HttpResponse> Get(const std::string& url, std::stop_token stop = {});
  // GET that hands the final response's status to onStatus before any body byte, then streams
  // the body into sink without holding it. When onStatus fails, the transfer stops with its error.
  Result<long> GetStream(const std::string& url, const std::function<Status(long)>& onStatus,
                         const BodySink& sink, std::stop_token stop = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace connector
