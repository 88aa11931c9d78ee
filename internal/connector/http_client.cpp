#include "internal/connector/http_client.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "internal/connector/strings.h"

namespace connector {
namespace {

constexpr long kMaxRedirects = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owning handles, so that every way out releases them.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Loopback is never sent through a proxy (as other HTTP stacks do by default); the proxy settings
// of the environment still apply to everything else.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const std::string extra = TrimSpace(envValue(name));
    if (!extra.empty()) {
      list += ",";
      list += extra;
      break;
    }
  }
  return list;
}

// The state of one transfer, seen by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::stop_token stop;
  const std::function<Status(long)>* onStatus = nullptr;
  const BodySink* sink = nullptr;
  std::string* memory = nullptr;  // in-memory body instead of a sink
  bool statusDelivered = false;
  bool capped = false;                 // the in-memory body reached its cap
  // The header of the response being received is complete, and what libcurl will do next with
  // it: a redirect is followed, anything else is the final response.
  bool headerDone = false;
  bool headerIsRedirect = false;
  long headerStatus = 0;
  bool skipSuccessBody = false;
  bool stoppedAtSuccess = false;  // ended on purpose once a success status was known
  std::optional<Error> callbackError;  // from onStatus or the sink
  std::optional<Error> bodyError;      // the body failed after the final status arrived

  long responseCode() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Hands the final status to onStatus once. libcurl skips the bodies of the redirects it follows,
  // so the response that delivers body bytes (or ends the transfer) is the final one.
  bool deliverStatus() {
    if (statusDelivered) return true;
    statusDelivered = true;
    if (onStatus != nullptr && *onStatus) {
      if (auto st = (*onStatus)(responseCode()); !st) {
        callbackError = st.error();
        return false;
      }
    }
    return true;
  }
};

// Watches the header lines go by, to know when the final response's status has arrived.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headerDone = false;
    t->headerIsRedirect = false;
    t->headerStatus = 0;
  } else if (line == "\r\n" || line == "\n") {
    t->headerStatus = t->responseCode();
    // Interim answers (100 Continue) are followed by the real one.
    if (t->headerStatus >= 200) t->headerDone = true;
    if (t->headerDone && t->skipSuccessBody && t->headerStatus < 300) {
      t->stoppedAtSuccess = true;
      return 0;  // ends the transfer before any body byte is read
    }
  } else if (t->headerStatus == 0 && line.size() > 9 && EqualFoldASCII(line.substr(0, 9), "location:")) {
    const long code = t->responseCode();
    t->headerIsRedirect = code >= 300 && code < 400;
  }
  return n;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->stop.stop_requested()) return 0;
  if (!t->deliverStatus()) return 0;
  if (t->memory != nullptr) {
    const size_t room = HttpClient::kMaxBodyBytes - t->memory->size();
    if (n > room) {
      t->memory->append(data, room);
      t->capped = true;
      return 0;
    }
    t->memory->append(data, n);
    return n;
  }
  if (t->sink != nullptr && *t->sink) {
    if (auto st = (*t->sink)(std::string_view(data, n)); !st) {
      t->callbackError = st.error();
      return 0;
    }
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

Error cancelledError() { return Error("request cancelled", ErrorKind::Cancelled); }

}  // namespace

struct HttpClient::Impl {
  std::chrono::milliseconds timeout;
  EasyPtr easy;
  MultiPtr multi;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Runs one request. body == nullptr means GET.
  Result<long> perform(const std::string& url, const std::string_view* body, Transfer& t) {
    if (!easy || !multi) return Fail("http client could not be created");
    if (t.stop.stop_requested()) return Fail(cancelledError());

    CURL* h = easy.get();
    curl_easy_reset(h);
    errbuf[0] = '\0';
    t.easy = h;

    SlistPtr headers;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    const std::string noProxy = noProxyList();
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (body != nullptr) {
      curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
      if (list != nullptr) {
        curl_slist* more = curl_slist_append(list, "Expect:");
        if (more != nullptr) list = more;
      }
      headers.reset(list);
      if (!headers) return Fail("http client could not build request headers");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLM* m = multi.get();
    if (CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
      return Fail(curl_multi_strerror(mc));
    }

    // The multi interface lets a stop wake the wait at once instead of at libcurl's next progress
    // call, which can be a second away while the peer is silent.
    std::optional<CURLcode> result;
    std::optional<Error> multiError;
    bool cancelled = false;
    {
      std::stop_callback wake(t.stop, [m] { curl_multi_wakeup(m); });
      for (;;) {
        if (t.stop.stop_requested()) {
          cancelled = true;
          break;
        }
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
          multiError = Error(curl_multi_strerror(mc));
          break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
        }
        if (result) break;
        if (running == 0) {
          multiError = Error("http transfer ended without a result");
          break;
        }
        if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
          multiError = Error(curl_multi_strerror(mc));
          break;
        }
      }
    }
    curl_multi_remove_handle(m, h);

    if (result && *result == CURLE_OK) {
      if (!t.deliverStatus()) return Fail(*t.callbackError);
      return t.responseCode();
    }
    if (t.callbackError) return Fail(*t.callbackError);
    if (cancelled || t.stop.stop_requested()) return Fail(cancelledError());
    if (multiError || !result) return Fail(multiError.value_or(Error("http transfer failed")));
    if (t.capped && *result == CURLE_WRITE_ERROR) return t.responseCode();
    if (t.stoppedAtSuccess && *result == CURLE_WRITE_ERROR) return t.headerStatus;
    const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(*result);
    Error err(TrimSpace(text), *result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout
                                                                  : ErrorKind::Generic);
    // The final status had arrived and only its body failed: the caller gets the status and what
    // was read, with the failure beside them.
    if (t.headerDone && !t.headerIsRedirect && t.memory != nullptr) {
      t.bodyError = std::move(err);
      return t.headerStatus;
    }
    return Fail(std::move(err));
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
  impl_->easy.reset(curl_easy_init());
  impl_->multi.reset(curl_multi_init());
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::PostJSON(const std::string& url, std::string_view body,
                                          std::stop_token stop, SuccessBody success) {
  HttpResponse response;
  Transfer t;
  t.stop = std::move(stop);
  t.memory = &response.body;
  t.skipSuccessBody = success == SuccessBody::Skip;
  auto status = impl_->perform(url, &body, t);
  if (!status) return Fail(status.error());
  response.status = *status;
  response.bodyError = std::move(t.bodyError);
  return response;
}

Result<HttpResponse> HttpClient::Get(const std::string& url, std::stop_token stop) {
  HttpResponse response;
  Transfer t;
  t.stop = std::move(stop);
  t.memory = &response.body;
  auto status = impl_->perform(url, nullptr, t);
  if (!status) return Fail(status.error());
  if (t.bodyError) return Fail(*t.bodyError);
  response.status = *status;
  return response;
}

Result<long> HttpClient::GetStream(const std::string& url,
                                   const std::function<Status(long)>& onStatus,
                                   const BodySink& sink, std::stop_token stop) {
  Transfer t;
  t.stop = std::move(stop);
  t.onStatus = &onStatus;
  t.sink = &sink;
  return impl_->perform(url, nullptr, t);
}

Status StatusBodyCollector::Append(std::string_view chunk) {
  const size_t room = HttpClient::kMaxBodyBytes - body_.size();
  body_.append(chunk.substr(0, std::min(room, chunk.size())));
  return Ok();
}

std::string CloudURL(std::string_view base, std::string_view path) {
  return TrimRightChar(base, '/') + std::string(path);
}

namespace {

Error urlError(CURLUcode code) { return Error(curl_url_strerror(code)); }

}  // namespace

Status CheckRequestURL(const std::string& url) {
  globalInit();
  UrlPtr u(curl_url());
  if (!u) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(urlError(rc));
  }
  char* host = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK) {
    return Fail(urlError(rc));
  }
  curl_free(host);
  return Ok();
}

Result<std::string> ResolveURLReference(const std::string& base, const std::string& reference) {
  globalInit();
  UrlPtr u(curl_url());
  if (!u) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return Fail(urlError(rc));
  }
  // With a URL already in the handle, setting another one resolves it as a reference against it.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0); rc != CURLUE_OK) {
    return Fail(urlError(rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return Fail(urlError(rc));
  }
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

}  // namespace connector
