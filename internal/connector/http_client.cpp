#include "internal/connector/http_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <curl/curl.h>

#include "internal/connector/clock_skew.h"
#include "internal/connector/log.h"
#include "internal/connector/proxy.h"
#include "internal/connector/strings.h"
#include "internal/connector/tls_diagnosis.h"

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

// How long the handshake that reads a refused certificate may take at most.
constexpr std::chrono::milliseconds kCertificateProbeLimit{5000};

std::atomic<detail::CurlOptionRecorder*> activeRecorder{nullptr};

// Sets the options of one transfer, and records them while a test's recorder is installed.
class optionSetter {
 public:
  optionSetter(CURL* h, std::string url, bool handshakeOnly) : h_(h) {
    rec_.url = std::move(url);
    rec_.handshakeOnly = handshakeOnly;
  }
  ~optionSetter() {
    if (auto* r = activeRecorder.load()) r->Add(std::move(rec_));
  }
  optionSetter(const optionSetter&) = delete;
  optionSetter& operator=(const optionSetter&) = delete;

  void number(CURLoption o, long v) {
    curl_easy_setopt(h_, o, v);
    rec_.numbers[static_cast<int>(o)] = v;
  }
  void large(CURLoption o, curl_off_t v) {
    curl_easy_setopt(h_, o, v);
    rec_.numbers[static_cast<int>(o)] = static_cast<long>(v);
  }
  // libcurl copies option strings, so the text need not outlive the call.
  void text(CURLoption o, const std::string& v) {
    curl_easy_setopt(h_, o, v.c_str());
    rec_.texts[static_cast<int>(o)] = v;
  }
  template <class P>
  void pointer(CURLoption o, P p) {
    curl_easy_setopt(h_, o, p);
  }

 private:
  CURL* h_;
  detail::RecordedTransfer rec_;
};

// Loopback is never sent through a proxy (as other HTTP stacks do by default); hosts named by
// NO_PROXY stay direct also when a redirect leads there.
std::string noProxyList(const ProxyChoice& proxy) {
  std::string list = "localhost,127.0.0.1,::1";
  const std::string extra = TrimSpace(proxy.noProxy);
  if (!extra.empty()) list += "," + extra;
  return list;
}

// What every transfer shares, requests and certificate probes alike: the way out (proxy and its
// authentication) and the TLS settings.
void applyTransport(optionSetter& o, const ProxyChoice& proxy) {
  o.number(CURLOPT_NOSIGNAL, 1L);
  o.text(CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy means directly, whatever libcurl would read from the environment itself: the
  // environment has already had its say in the choice.
  o.text(CURLOPT_PROXY, proxy.url);
  o.text(CURLOPT_NOPROXY, noProxyList(proxy));
  if (!proxy.Direct()) {
    if (!proxy.User().empty() || !proxy.Password().empty()) {
      // Credentials written into the setting: whichever scheme the proxy offers.
      o.number(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    } else {
      // No stored password: the machine's own logon, which a Windows build passes through SSPI
      // when user and password are both empty.
      o.number(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
      o.text(CURLOPT_PROXYUSERPWD, ":");
    }
    // The proxy's own answer to CONNECT is not the server's: keep it out of the header callback.
    o.number(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  // Schannel fails every call whose certificate's revocation servers cannot be reached; a
  // certificate that is known to be revoked is still refused. Other TLS libraries ignore this.
  o.number(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  o.number(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

// The host of a URL ("api.elvodental.com"); empty when the URL cannot be read.
std::string hostOfURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  curl_free(host);
  return out;
}

// The state of one transfer, seen by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::stop_token stop;
  const std::function<Status(long)>* onStatus = nullptr;
  const BodySink* sink = nullptr;
  std::string* memory = nullptr;  // in-memory body instead of a sink
  const std::vector<std::string>* requestHeaders = nullptr;  // a GET's own header lines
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
  // The Date header of the response being received, and our clock when it arrived.
  std::string date;
  TimePoint dateArrived;
  std::optional<std::chrono::seconds> clockOffset;  // of the final answer
  bool carriesBody = false;  // a POST: its body goes wherever a 307 or 308 points
  std::string bearer;  // GET only: sent as "Authorization: Bearer <bearer>", redirects not followed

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
    t->date.clear();
  } else if (t->headerStatus == 0 && line.size() > 5 && EqualFoldASCII(line.substr(0, 5), "date:")) {
    t->date = TrimSpace(line.substr(5));
    t->dateArrived = Clock::now();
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
    if (t->headerIsRedirect) {
      // Checked here, before libcurl follows: once it has, the body and the connection's
      // protection are already gone where the Location pointed.
      char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      if (current != nullptr) {
        if (auto st = detail::CheckRedirect(current, TrimSpace(line.substr(9)), t->carriesBody); !st) {
          t->callbackError = st.error();
          return 0;
        }
      }
    }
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

// Reads the chain a server presents, in a handshake that sends no request: the one transfer that
// does not verify the certificate, since it only looks at what was presented so that the refusal
// of the real call can be explained.
Result<std::vector<PresentedCertificate>> fetchPresentedChain(const std::string& url, const ProxyChoice& proxy,
                                                              std::chrono::milliseconds limit,
                                                              const std::stop_token& stop) {
  EasyPtr easy(curl_easy_init());
  if (!easy) return Fail("http client could not be created");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.easy = h;
  t.stop = stop;
  {
    optionSetter o(h, url, true);
    applyTransport(o, proxy);
    o.text(CURLOPT_URL, url);
    o.pointer(CURLOPT_ERRORBUFFER, errbuf);
    o.number(CURLOPT_CONNECT_ONLY, 1L);
    o.number(CURLOPT_CERTINFO, 1L);
    o.number(CURLOPT_SSL_VERIFYPEER, 0L);
    o.number(CURLOPT_SSL_VERIFYHOST, 0L);
    o.number(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    o.number(CURLOPT_NOPROGRESS, 0L);
    o.pointer(CURLOPT_XFERINFOFUNCTION, onProgress);
    o.pointer(CURLOPT_XFERINFODATA, &t);
  }
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return Fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_certinfo* info = nullptr;
  std::vector<PresentedCertificate> chain;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr) {
    for (int i = 0; i < info->num_of_certs; ++i) {
      std::vector<std::string> lines;
      for (curl_slist* l = info->certinfo[i]; l != nullptr; l = l->next) lines.emplace_back(l->data);
      chain.push_back(parseCertInfo(lines));
    }
  }
  return chain;
}

}  // namespace

struct HttpClient::Impl {
  std::chrono::milliseconds timeout;
  Logger* logger = nullptr;
  EasyPtr easy;
  MultiPtr multi;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The proxy last logged for each host (empty: directly).
  std::map<std::string, std::string> loggedProxy;

  // Logs the proxy in use for a host the first time and whenever it changes.
  void noteProxy(const std::string& url, const ProxyChoice& proxy) {
    if (logger == nullptr) return;
    const std::string host = hostOfURL(url);
    const std::string display = proxy.Display();
    auto it = loggedProxy.find(host);
    const bool first = it == loggedProxy.end();
    if (!first && it->second == display) return;
    loggedProxy[host] = display;
    if (!proxy.Direct()) {
      logger->Info(fmt::format("using proxy {} for {} (from {})", display, host, proxy.source));
    } else if (!first) {
      logger->Info(fmt::format("connecting to {} directly, without a proxy", host));
    }
  }

  // The error of a failed transfer in words an office's IT can act on.
  std::string explainFailure(CURL* h, CURLcode code, std::string text, const ProxyChoice& proxy,
                             std::chrono::steady_clock::time_point started, const std::stop_token& stop) {
    if (isCertificateRefusal(code, text)) {
      char* effective = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
      const std::string failedURL = effective != nullptr ? std::string(effective) : std::string();
      // The probe stays within what is left of the call's own time-out.
      std::chrono::milliseconds limit = kCertificateProbeLimit;
      if (timeout.count() > 0) {
        const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started);
        limit = std::min(limit, left);
      }
      if (!failedURL.empty() && limit.count() > 0) {
        const ProxyChoice probeProxy = failedURL == currentURL ? proxy : ResolveProxy(failedURL);
        if (auto chain = fetchPresentedChain(failedURL, probeProxy, limit, stop); chain && !chain->empty()) {
          text = describeRefusedCertificate(hostOfURL(failedURL), *chain, Clock::now(), LastServerClock(), text);
        }
      }
    }
    if (proxy.Direct()) return text;
    long connectCode = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407) {
      return fmt::format(
          "the proxy {} (from {}) asks for credentials that this computer's own logon did not satisfy ({})",
          proxy.Display(), proxy.source, text);
    }
    return fmt::format("{} (through the proxy {} from {})", text, proxy.Display(), proxy.source);
  }

  // Records the Date of the final answer; its offset from our clock, or nullopt.
  static std::optional<std::chrono::seconds> noteServerClock(const std::string& url, const Transfer& t) {
    if (t.date.empty()) return std::nullopt;
    auto serverTime = ParseHTTPDate(t.date);
    if (!serverTime) return std::nullopt;
    RecordServerClock(hostOfURL(url), *serverTime, t.dateArrived);
    return std::chrono::duration_cast<std::chrono::seconds>(*serverTime - t.dateArrived);
  }

  std::string currentURL;

  // Runs one request. body == nullptr means GET.
  Result<long> perform(const std::string& url, const std::string_view* body, Transfer& t) {
    if (!easy || !multi) return Fail("http client could not be created");
    if (t.stop.stop_requested()) return Fail(cancelledError());
    const auto started = std::chrono::steady_clock::now();

    CURL* h = easy.get();
    curl_easy_reset(h);
    errbuf[0] = '\0';
    t.easy = h;
    currentURL = url;

    const ProxyChoice proxy = ResolveProxy(url);
    noteProxy(url, proxy);

    SlistPtr headers;
    {
      optionSetter o(h, url, false);
      applyTransport(o, proxy);
      o.text(CURLOPT_URL, url);
      o.pointer(CURLOPT_ERRORBUFFER, errbuf);
      // A request made over https never continues over plain http.
      o.text(CURLOPT_REDIR_PROTOCOLS_STR, (url.size() >= 6 && EqualFoldASCII(std::string_view(url).substr(0, 6), "https:")) ? "https" : "http,https");
      o.number(CURLOPT_FOLLOWLOCATION, 1L);
      o.number(CURLOPT_MAXREDIRS, kMaxRedirects);
      o.number(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
      o.pointer(CURLOPT_WRITEFUNCTION, onWrite);
      o.pointer(CURLOPT_WRITEDATA, &t);
      o.pointer(CURLOPT_HEADERFUNCTION, onHeader);
      o.pointer(CURLOPT_HEADERDATA, &t);
      o.number(CURLOPT_NOPROGRESS, 0L);
      o.pointer(CURLOPT_XFERINFOFUNCTION, onProgress);
      o.pointer(CURLOPT_XFERINFODATA, &t);
      if (body != nullptr) {
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        if (list != nullptr) {
          curl_slist* more = curl_slist_append(list, "Expect:");
          if (more != nullptr) list = more;
        }
        headers.reset(list);
        if (!headers) return Fail("http client could not build request headers");
        o.pointer(CURLOPT_HTTPHEADER, headers.get());
        o.number(CURLOPT_POST, 1L);
        o.pointer(CURLOPT_POSTFIELDS, body->data());
        o.large(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      } else {
        o.number(CURLOPT_HTTPGET, 1L);
        std::vector<std::string> lines = t.requestHeaders != nullptr ? *t.requestHeaders : std::vector<std::string>{};
        if (!t.bearer.empty()) lines.push_back("Authorization: Bearer " + t.bearer);
        if (!lines.empty()) {
          curl_slist* list = nullptr;
          for (const std::string& line : lines) {
            curl_slist* more = curl_slist_append(list, line.c_str());
            if (more == nullptr) {
              curl_slist_free_all(list);
              return Fail("http client could not build request headers");
            }
            list = more;
          }
          headers.reset(list);
          o.pointer(CURLOPT_HTTPHEADER, headers.get());
          // A bearer token goes to the URL's own host and nowhere else.
          if (!t.bearer.empty()) o.number(CURLOPT_FOLLOWLOCATION, 0L);
        }
      }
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

    if (t.headerDone) t.clockOffset = noteServerClock(url, t);

    if (result && *result == CURLE_OK) {
      if (!t.deliverStatus()) return Fail(*t.callbackError);
      return t.responseCode();
    }
    if (t.callbackError) return Fail(*t.callbackError);
    if (cancelled || t.stop.stop_requested()) return Fail(cancelledError());
    if (multiError || !result) return Fail(multiError.value_or(Error("http transfer failed")));
    if (t.capped && *result == CURLE_WRITE_ERROR) return t.responseCode();
    if (t.stoppedAtSuccess && *result == CURLE_WRITE_ERROR) return t.headerStatus;
    std::string text = TrimSpace(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(*result));
    const bool timedOut = *result == CURLE_OPERATION_TIMEDOUT;
    // A body that failed after the final status is not the way out's fault: its text stays as is.
    const bool bodyOnly = t.headerDone && !t.headerIsRedirect && t.memory != nullptr;
    if (!bodyOnly && !timedOut) text = explainFailure(h, *result, std::move(text), proxy, started, t.stop);
    Error err(std::move(text), timedOut ? ErrorKind::Timeout : ErrorKind::Generic);
    // The final status had arrived and only its body failed: the caller gets the status and what
    // was read, with the failure beside them.
    if (bodyOnly) {
      t.bodyError = std::move(err);
      return t.headerStatus;
    }
    return Fail(std::move(err));
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, Logger* logger) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
  impl_->logger = logger;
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
  t.carriesBody = true;
  t.skipSuccessBody = success == SuccessBody::Skip;
  auto status = impl_->perform(url, &body, t);
  if (!status) return Fail(status.error());
  response.status = *status;
  response.bodyError = std::move(t.bodyError);
  response.clockOffset = t.clockOffset;
  return response;
}

Result<HttpResponse> HttpClient::Get(const std::string& url, std::stop_token stop) {
  return GetWithHeaders(url, {}, std::move(stop));
}

Result<HttpResponse> HttpClient::GetWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                                                std::stop_token stop) {
  HttpResponse response;
  Transfer t;
  t.stop = std::move(stop);
  t.memory = &response.body;
  t.requestHeaders = &headers;
  auto status = impl_->perform(url, nullptr, t);
  if (!status) return Fail(status.error());
  if (t.bodyError) return Fail(*t.bodyError);
  response.status = *status;
  response.clockOffset = t.clockOffset;
  return response;
}

Result<HttpResponse> HttpClient::GetWithBearer(const std::string& url, std::string_view token,
                                               std::stop_token stop) {
  HttpResponse response;
  Transfer t;
  t.stop = std::move(stop);
  t.memory = &response.body;
  t.bearer = std::string(token);
  auto status = impl_->perform(url, nullptr, t);
  if (!status) return Fail(status.error());
  if (t.bodyError) return Fail(*t.bodyError);
  response.status = *status;
  response.clockOffset = t.clockOffset;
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

namespace detail {

namespace {

struct urlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<urlOrigin> originOf(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  urlOrigin out;
  for (auto [part, field, flags] : {std::tuple{CURLUPART_SCHEME, &out.scheme, 0u},
                                    std::tuple{CURLUPART_HOST, &out.host, 0u},
                                    std::tuple{CURLUPART_PORT, &out.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    *field = ToLowerASCII(text);
    curl_free(text);
  }
  return out;
}

}  // namespace

Status CheckRedirect(const std::string& from, const std::string& location, bool carriesBody) {
  auto target = ResolveURLReference(from, location);
  // A Location libcurl cannot read either is libcurl's to refuse.
  if (!target) return Ok();
  const auto a = originOf(from);
  const auto b = originOf(*target);
  if (!a || !b) return Ok();
  if (a->scheme == "https" && b->scheme != "https") {
    return Failf("redirect from https to {}://{} refused", b->scheme, b->host);
  }
  if (carriesBody && (a->scheme != b->scheme || a->host != b->host || a->port != b->port)) {
    return Failf("redirect of a request with a body from {} to another host ({}) refused", a->host, b->host);
  }
  return Ok();
}

Result<std::vector<PresentedCertificate>> ReadPresentedCertificates(const std::string& url,
                                                                   std::chrono::milliseconds limit) {
  globalInit();
  return fetchPresentedChain(url, ResolveProxy(url), limit, std::stop_token());
}

std::optional<long> RecordedTransfer::Number(int option) const {
  auto it = numbers.find(option);
  if (it == numbers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RecordedTransfer::Text(int option) const {
  auto it = texts.find(option);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

CurlOptionRecorder::CurlOptionRecorder() { activeRecorder.store(this); }

CurlOptionRecorder::~CurlOptionRecorder() {
  CurlOptionRecorder* self = this;
  activeRecorder.compare_exchange_strong(self, nullptr);
}

std::vector<RecordedTransfer> CurlOptionRecorder::Transfers() const {
  std::lock_guard lock(mu_);
  return transfers_;
}

void CurlOptionRecorder::Add(RecordedTransfer t) {
  std::lock_guard lock(mu_);
  transfers_.push_back(std::move(t));
}

}  // namespace detail

}  // namespace connector
