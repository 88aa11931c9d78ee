// The window shell in the system's Chromium-family browser (Edge, Chrome, Chromium) in app mode:
// the browser shows the page from a loopback server of ours, and the page talks to the program
// over that server.
//
// The bridge over HTTP (all under /__elvo/, every request checked before anything else):
//   GET  /__elvo/launch?t=<ticket>  once: the one-time ticket from the browser's command line
//                                   becomes the session cookie, and the page's clean URL follows
//   GET  /__elvo/events?page=<id>   server-sent events, in the order the program produced them:
//                                   the answers to the page's calls, the program's events, a ping
//                                   every second and a final "close"
//   POST /__elvo/message?page=<id>  one page message (the bridge's JSON: call, quit, drag); 204
// Answers to calls travel on the event stream rather than on the POST's response, so that an
// event emitted before a call returned reaches the page before that call's answer, as it does in
// the GTK window. <id> is a random id per page load: answers meant for a page that has since been
// reloaded are dropped instead of meeting a reused call id.
//
// Who may call: the request must name the host exactly 127.0.0.1:<port> (a page elsewhere whose
// name has been rebound to 127.0.0.1 sends its own name), carry the session cookie (256 random
// bits, HttpOnly, SameSite=Strict, compared in constant time) and, when it has an Origin, have
// ours; a POST must have one. Anything else is refused with 403 before it is looked at. The ticket
// on the command line (visible to other local programs) is valid only until first used, and the
// session secret never appears on a command line, in a URL or in a log.
//
// Lifetime: Run returns when the browser's process ends, when the page quits, or when the page's
// event stream has been gone for 5 s (its window closed or hung). The page closes its window when
// the stream ends or goes quiet, so a program that died does not leave a dead window behind.

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/http_server.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/shell/backends.h"
#include "internal/shell/browser_guard.h"
#include "internal/shell/bridge.h"
#include "internal/shell/shell.h"
#include "internal/shell/shell_browser_platform.h"

namespace shell::browser {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long the browser may take to open the page, and how long a page may be without its event
// stream before the window counts as closed.
constexpr auto kFirstConnectLimit = 60s;
constexpr auto kStreamGoneLimit = 5s;
constexpr auto kPingEvery = 1s;
// After the page has been told to close: how long the browser gets to end on its own.
constexpr auto kCloseGrace = 3s;
constexpr auto kLoopStep = 100ms;
constexpr size_t kMessageLimit = 4 * 1024 * 1024;

constexpr std::string_view kEventsPath = "/__elvo/events";
constexpr std::string_view kMessagePath = "/__elvo/message";

// The bridge's transport in the browser (see BridgeScript): messages leave as POSTs, messages
// from the program arrive on the event stream. Everything it uses is taken now, before the page's
// own scripts run, so that they cannot redirect it later.
constexpr std::string_view kBrowserTransport = R"JS(  var fetchFn = w.fetch.bind(w);
  var EventSourceCtor = w.EventSource;
  var closeWindow = w.close.bind(w);
  var nowFn = Date.now;
  var every = w.setInterval.bind(w);
  var onEvent = callFn.bind(EventTarget.prototype.addEventListener);
  var closeSource = callFn.bind(EventSource.prototype.close);
  var thenFn = callFn.bind(Promise.prototype.then);
  var randomBytes = w.crypto.getRandomValues.bind(w.crypto);
  var toHex = callFn.bind(Number.prototype.toString);
  var bytes = randomBytes(new Uint8Array(8));
  var page = '';
  for (var b = 0; b < bytes.length; b++) page += (bytes[b] < 16 ? '0' : '') + toHex(bytes[b], 16);
  var ended = false;
  var lastHeard = nowFn();
  function end() {
    if (ended) return;
    ended = true;
    try { closeSource(source); } catch (err) {}
    closeWindow();
  }
  function post(text) {
    thenFn(fetchFn('/__elvo/message?page=' + page, {
      method: 'POST', body: text, credentials: 'same-origin', cache: 'no-store',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' }
    }), null, function () {});
  }
  var source = new EventSourceCtor('/__elvo/events?page=' + page);
  onEvent(source, 'message', function (e) { lastHeard = nowFn(); receive(e.data); });
  onEvent(source, 'ping', function () { lastHeard = nowFn(); });
  onEvent(source, 'close', end);
  // The program is gone (or the stream broke): the window goes with it.
  onEvent(source, 'error', end);
  every(function () { if (nowFn() - lastHeard > 5000) end(); }, 1000);
  // The browser takes --window-size as the outer size; the page is to get the window's size, so
  // the frame is added once it is known (where the browser allows an app window to resize).
  onEvent(w, 'load', function () {
    var dw = w.outerWidth - w.innerWidth, dh = w.outerHeight - w.innerHeight;
    if ((dw > 0 || dh > 0) && dw < 200 && dh < 200) {
      try { w.resizeTo(@WIDTH@ + dw, @HEIGHT@ + dh); } catch (err) {}
    }
  });)JS";

std::atomic<bool> gRunning{false};

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

size_t findNoCase(std::string_view text, std::string_view what, size_t from = 0) {
  if (what.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    if (connector::EqualFoldASCII(text.substr(i, what.size()), what)) return i;
  }
  return std::string_view::npos;
}

// The page as served: the window's title in place of the page's, and the bridge as the first
// script of the document, so it runs before anything of the page. The title becomes the window's.
// The bridge carries the nonce that lets it past the page's content policy.
std::string servedIndex(std::string_view html, const std::string& title, const std::string& bridge,
                        const std::string& nonce) {
  std::string out(html);
  const std::string titleElement = "<title>" + htmlEscape(title) + "</title>";
  const size_t open = findNoCase(out, "<title");
  const size_t close = open == std::string::npos ? std::string::npos : findNoCase(out, "</title>", open);
  if (open != std::string::npos && close != std::string::npos) {
    out.replace(open, close + 8 - open, titleElement);
  } else {
    out.insert(0, titleElement);
  }
  const std::string script = "<script nonce=\"" + nonce + "\">" + bridge + "</script>";
  size_t at = findNoCase(out, "<head>");
  if (at == std::string::npos) at = findNoCase(out, "<head ");
  if (at != std::string::npos) {
    at = out.find('>', at);
    at = at == std::string::npos ? 0 : at + 1;
  } else if (size_t doctype = findNoCase(out, "<!doctype"); doctype != std::string::npos) {
    at = out.find('>', doctype);
    at = at == std::string::npos ? 0 : at + 1;
  } else {
    at = 0;
  }
  out.insert(std::min(at, out.size()), script);
  return out;
}

connector::Result<connector::Json> callSafely(const Method& method, const connector::Json& args) {
  // A bound method is not supposed to throw; if one does, the page gets the message instead of
  // the whole program ending on a worker thread.
  try {
    return method(args);
  } catch (const std::exception& e) {
    return connector::Fail(e.what());
  } catch (...) {
    return connector::Fail("the call failed");
  }
}

// What the window's page may load and where it may send anything: its own files and the bridge,
// nothing from elsewhere, no frames, no forms, no plug-ins. Only the bridge (by its nonce) and
// the page's own module script run; styles may be set inline, which runs nothing.
std::string pagePolicy(const std::string& nonce) {
  return fmt::format(
      "default-src 'none'; script-src 'self' 'nonce-{}'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; font-src 'self'; connect-src 'self'; manifest-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
      "object-src 'none'; worker-src 'none'",
      nonce);
}

bool validPageId(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

class Window {
 public:
  explicit Window(const WindowOptions& options) : options_(options) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  connector::Status Open();
  connector::Status RunLoop();

  Context* handle() { return reinterpret_cast<Context*>(this); }

  // Any thread.
  void Emit(std::string text) { enqueue(std::string(), std::move(text)); }
  void RequestClose() {
    std::lock_guard lock(mu_);
    closeRequested_ = true;
    cv_.notify_all();
  }

 private:
  struct outgoing {
    std::string page;  // empty: for whichever page is shown
    std::string text;  // one JSON text; empty for the final "close"
  };

  void enqueue(std::string page, std::string text) {
    std::lock_guard lock(mu_);
    if (closing_) return;
    outbox_.push_back({std::move(page), std::move(text)});
    cv_.notify_all();
  }

  void handle(const connector::ServerRequest& req, connector::ServerResponse& out);
  void serveLaunch(const connector::ServerRequest& req, connector::ServerResponse& out);
  void serveMessage(const connector::ServerRequest& req, connector::ServerResponse& out);
  void streamEvents(const std::string& page, const connector::ServerResponse::StreamWrite& write,
                    const std::stop_token& stop);
  void startCall(const std::string& page, CallMessage call);
  void reapWorkers();
  void closeBrowser();

  const WindowOptions& options_;
  std::map<std::string, const Method*, std::less<>> methods_;
  std::string indexPage_;
  std::string pagePolicy_;
  std::string browserPath_;
  std::unique_ptr<ProfileDir> profile_;
  std::string ticket_;
  Guard guard_;
  std::unique_ptr<connector::HttpServer> server_;
  std::thread serverThread_;
  std::unique_ptr<BrowserProcess> browser_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ticketUsed_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;
  std::deque<outgoing> outbox_;
  // The event stream now serving the page (0: none), and when the last one ended.
  uint64_t streamSeq_ = 0;
  uint64_t activeStream_ = 0;
  bool everConnected_ = false;
  SteadyClock::time_point streamGoneSince_{};

  // Bound calls in flight; each worker files its key in finished_ when done, to be joined.
  std::mutex workersMu_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
  uint64_t workerSeq_ = 0;
};

namespace {
// The windows of this backend that are open, so that a handle can be told from a GTK one.
std::mutex gWindowsMu;
std::set<const Context*> gWindows;
}  // namespace

connector::Status Window::Open() {
  for (const auto& m : options_.methods) {
    if (!IsScriptIdentifier(m.name)) return connector::Failf("bad bound method name \"{}\"", m.name);
    if (!m.call) return connector::Failf("bound method {} has no function", m.name);
    if (!methods_.emplace(m.name, &m.call).second) {
      return connector::Failf("bound method {} is bound twice", m.name);
    }
  }
  const Asset* index = FindAsset(options_.assets, "index.html");
  if (index == nullptr) return connector::Fail("the page assets have no index.html");

  auto browser = FindBrowser();
  if (!browser) {
    ReportNoBrowser(browser.error().message());
    return std::unexpected(browser.error());
  }
  browserPath_ = *browser;

  auto ticket = RandomHex(32);
  if (!ticket) return std::unexpected(connector::Wrap("cannot create the window", ticket.error()));
  auto session = RandomHex(32);
  if (!session) return std::unexpected(connector::Wrap("cannot create the window", session.error()));
  auto nonce = RandomHex(16);
  if (!nonce) return std::unexpected(connector::Wrap("cannot create the window", nonce.error()));
  ticket_ = std::move(*ticket);
  guard_.session = std::move(*session);
  pagePolicy_ = pagePolicy(*nonce);

  std::vector<std::string> names;
  for (const auto& m : options_.methods) names.push_back(m.name);
  std::string transport(kBrowserTransport);
  transport.replace(transport.find("@WIDTH@"), 7, std::to_string(options_.width));
  transport.replace(transport.find("@HEIGHT@"), 8, std::to_string(options_.height));
  indexPage_ = servedIndex(index->data, options_.title, BridgeScript(names, transport), *nonce);

  connector::HttpServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;  // whatever is free
  server_ = std::make_unique<connector::HttpServer>(
      settings, [this](const connector::ServerRequest& req, connector::ServerResponse& out) { handle(req, out); });
  if (auto st = server_->Listen(); !st) return std::unexpected(connector::Wrap("cannot create the window", st.error()));
  guard_.host = fmt::format("127.0.0.1:{}", server_->Port());
  guard_.origin = "http://" + guard_.host;
  serverThread_ = std::thread([this] { (void)server_->Serve(); });

  auto profile = ProfileDir::Create();
  if (!profile) return std::unexpected(connector::Wrap("cannot create the window", profile.error()));
  profile_ = std::move(*profile);
  return connector::Ok();
}

connector::Status Window::RunLoop() {
  {
    std::lock_guard lock(gWindowsMu);
    gWindows.insert(handle());
  }
  // The hook runs before the browser starts, so the program holds the handle before the page can
  // reach any bound method.
  if (options_.onStartup) options_.onStartup(handle());

  std::vector<std::string> args = {
      "--user-data-dir=" + profile_->Path(),
      fmt::format("--app={}{}?t={}", guard_.origin, kLaunchPath, ticket_),
      fmt::format("--window-size={},{}", options_.width, options_.height),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-client-side-phishing-detection",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--no-pings",
      "--noerrdialogs",
      "--hide-crash-restore-bubble",
      "--disable-search-engine-choice-screen",
      "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
      "InterestFeedContentSuggestions,CertificateTransparencyComponentUpdater",
  };
  if (options_.theme != Theme::System) {
    // Blink's preferred colour scheme: 0 dark, 1 light.
    args.push_back(fmt::format("--blink-settings=preferredColorScheme={}", options_.theme == Theme::Dark ? 0 : 1));
  }
  if (options_.consoleToStdout) args.emplace_back("--enable-logging=stderr");
  for (auto& f : PlatformFlags()) args.push_back(std::move(f));

  auto started = BrowserProcess::Start(browserPath_, args, !options_.consoleToStdout);
  if (!started) return std::unexpected(connector::Wrap("cannot create the window", started.error()));
  browser_ = std::move(*started);

  const auto begun = SteadyClock::now();
  // Set when the browser we started ended with 0 before the page connected. A Chromium-family
  // browser may hand its window over to another copy of itself and end (one that dropped the
  // administrator rights it was started with does exactly that), so the window may still come;
  // from then on only the page's event stream tells whether it is open.
  std::optional<SteadyClock::time_point> handedOff;
  std::optional<connector::Error> failure;
  for (;;) {
    reapWorkers();
    if (!handedOff) {
      if (auto code = browser_->Poll()) {
        // The user closed the window (the browser ends with 0), or the browser failed.
        std::lock_guard lock(mu_);
        if (!closeRequested_ && *code != 0) {
          failure = connector::Error(fmt::format("the browser ended unexpectedly (exit code {})", *code));
          break;
        }
        if (closeRequested_ || everConnected_) break;
        handedOff = SteadyClock::now();
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLoopStep, [&] { return closeRequested_; });
    if (closeRequested_) break;
    const auto now = SteadyClock::now();
    if (!everConnected_ && handedOff && now - *handedOff > connector::timing().browserHandOffWait) {
      failure = connector::Error("the browser ended before it showed the window");
      break;
    }
    if (!everConnected_ && now - begun > kFirstConnectLimit) {
      failure = connector::Error("the browser did not open the window in time");
      break;
    }
    if (everConnected_ && activeStream_ == 0 && now - streamGoneSince_ > kStreamGoneLimit) break;
  }
  closeBrowser();
  if (failure) return std::unexpected(*failure);
  return connector::Ok();
}

// The page is asked to close its window; a browser that does not end by itself in time is ended.
void Window::closeBrowser() {
  {
    std::lock_guard lock(mu_);
    closeRequested_ = true;
    outbox_.push_back({std::string(), std::string()});
    closing_ = true;
    cv_.notify_all();
  }
  if (!browser_) return;
  const auto deadline = SteadyClock::now() + kCloseGrace;
  while (!browser_->Poll() && SteadyClock::now() < deadline) std::this_thread::sleep_for(50ms);
  browser_->Kill();
}

Window::~Window() {
  {
    std::lock_guard lock(gWindowsMu);
    gWindows.erase(handle());
  }
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    closeRequested_ = true;
    cv_.notify_all();
  }
  if (browser_) browser_->Kill();
  if (server_) {
    (void)server_->Shutdown(std::chrono::seconds(2));
    if (serverThread_.joinable()) serverThread_.join();
  }
  // Bound methods may use the handle and the caller's objects; none outlives the window's run.
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
  }
  for (auto& [key, worker] : workers) worker.join();
  // The profile is the browser's; it goes once the browser has ended. Helpers may still be
  // letting go of their files for a moment.
  if (profile_) {
    for (int i = 0; i < 20 && !profile_->Remove(); ++i) std::this_thread::sleep_for(100ms);
  }
}

void Window::reapWorkers() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(workersMu_);
    for (uint64_t key : finished_) {
      auto it = workers_.find(key);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second));
      workers_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

Admission Admit(const Guard& guard, const connector::ServerRequest& req) {
  int hosts = 0;
  bool hostOk = false;
  std::optional<std::string> origin;
  int origins = 0;
  bool cookieOk = false;
  for (const auto& [name, value] : req.headers) {
    if (connector::EqualFoldASCII(name, "Host")) {
      ++hosts;
      hostOk = value == guard.host;
    } else if (connector::EqualFoldASCII(name, "Origin")) {
      ++origins;
      origin = value;
    } else if (connector::EqualFoldASCII(name, "Cookie")) {
      std::string_view rest(value);
      while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string pair = connector::TrimSpace(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || pair.substr(0, eq) != kSessionCookie) continue;
        cookieOk = constantTimeEqual(std::string_view(pair).substr(eq + 1), guard.session) || cookieOk;
      }
    }
  }
  // A page elsewhere whose name was rebound to 127.0.0.1 still sends its own name.
  if (hosts != 1 || !hostOk || origins > 1) return Admission::Refused;
  if (origin && *origin != guard.origin) return Admission::Refused;
  // Whatever changes something comes from our page, and our page always says where it is.
  if (req.method != "GET" && req.method != "HEAD" && !origin) return Admission::Refused;
  if (req.path == kLaunchPath && req.method == "GET") return Admission::Launch;
  return cookieOk ? Admission::Session : Admission::Refused;
}

void Window::handle(const connector::ServerRequest& req, connector::ServerResponse& out) {
  out.SetHeader("Cache-Control", "no-store");
  out.SetHeader("X-Content-Type-Options", "nosniff");
  out.SetHeader("Referrer-Policy", "no-referrer");
  out.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
  out.SetHeader("X-Frame-Options", "DENY");
  const Admission admission = Admit(guard_, req);
  if (admission == Admission::Refused) {
    out.status = 403;
    out.SetHeader("Content-Type", "text/plain; charset=utf-8");
    out.body = "forbidden\n";
    return;
  }
  if (admission == Admission::Launch) return serveLaunch(req, out);
  if (req.path == kMessagePath) {
    if (req.method != "POST") {
      out.status = 405;
      return;
    }
    return serveMessage(req, out);
  }
  if (req.method != "GET" && req.method != "HEAD") {
    out.status = 405;
    return;
  }
  if (req.path == kEventsPath) {
    const std::string page = req.Query("page").value_or("");
    if (!validPageId(page)) {
      out.status = 400;
      return;
    }
    out.SetHeader("Content-Type", "text/event-stream");
    out.stream = [this, page](const connector::ServerResponse::StreamWrite& write, std::stop_token stop) {
      streamEvents(page, write, stop);
    };
    return;
  }

  std::string_view path(req.path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty() || path == "index.html") {
    out.SetHeader("Content-Type", "text/html; charset=utf-8");
    out.SetHeader("Content-Security-Policy", pagePolicy_);
    out.body = indexPage_;
    return;
  }
  const Asset* asset = FindAsset(options_.assets, path);
  if (asset == nullptr) {
    out.status = 404;
    out.SetHeader("Content-Type", "text/plain; charset=utf-8");
    out.body = "not found";
    return;
  }
  std::string type(ContentTypeFor(asset->path));
  if (type.starts_with("text/")) type += "; charset=utf-8";
  out.SetHeader("Content-Type", type);
  out.body = std::string(asset->data);
}

void Window::serveLaunch(const connector::ServerRequest& req, connector::ServerResponse& out) {
  const std::string presented = req.Query("t").value_or("");
  {
    std::lock_guard lock(mu_);
    if (ticketUsed_ || !constantTimeEqual(presented, ticket_)) {
      out.status = 403;
      out.SetHeader("Content-Type", "text/plain; charset=utf-8");
      out.body = "forbidden\n";
      return;
    }
    ticketUsed_ = true;
  }
  out.status = 303;
  out.SetHeader("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, guard_.session));
  // The address bar and the history keep only the clean address.
  out.SetHeader("Location", "/");
}

void Window::serveMessage(const connector::ServerRequest& req, connector::ServerResponse& out) {
  const std::string page = req.Query("page").value_or("");
  if (!validPageId(page)) {
    out.status = 400;
    return;
  }
  auto body = req.ReadBody(kMessageLimit + 1);
  if (!body || body->size() > kMessageLimit) {
    out.status = 400;
    return;
  }
  auto message = ParsePageMessage(*body);
  if (!message) {
    out.status = 400;
    return;
  }
  out.status = 204;
  if (auto* call = std::get_if<CallMessage>(&*message)) {
    startCall(page, std::move(*call));
  } else if (std::holds_alternative<QuitMessage>(*message)) {
    RequestClose();
  }
  // A drag needs nothing from us: the browser's own title bar moves the window.
}

void Window::startCall(const std::string& page, CallMessage call) {
  auto it = methods_.find(call.method);
  if (it == methods_.end()) {
    enqueue(page, ReplyMessage(call.id, connector::Failf("no bound method named {}", call.method)));
    return;
  }
  const Method* method = it->second;
  std::lock_guard lock(workersMu_);
  const uint64_t key = ++workerSeq_;
  const uint64_t id = call.id;
  try {
    workers_.emplace(key, std::thread([this, method, key, id, page, args = std::move(call.args)] {
      enqueue(page, ReplyMessage(id, callSafely(*method, args)));
      std::lock_guard done(workersMu_);
      finished_.push_back(key);
    }));
  } catch (const std::system_error& e) {
    enqueue(page, ReplyMessage(id, connector::Failf("cannot start the call: {}", e.what())));
  }
}

void Window::streamEvents(const std::string& page, const connector::ServerResponse::StreamWrite& write,
                          const std::stop_token& stop) {
  uint64_t self = 0;
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      (void)write("event: close\ndata: 1\n\n");
      return;
    }
    // A newer page (a reload) takes over from the stream before it.
    self = ++streamSeq_;
    activeStream_ = self;
    everConnected_ = true;
    cv_.notify_all();
  }
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool open = write("retry: 1000\n\n");
  while (open) {
    std::string batch;
    bool last = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kPingEvery, [&] {
        return !outbox_.empty() || closing_ || activeStream_ != self || stop.stop_requested();
      });
      if (activeStream_ != self || stop.stop_requested()) break;
      if (closing_ && outbox_.empty()) outbox_.push_back({std::string(), std::string()});
      while (!outbox_.empty()) {
        outgoing next = std::move(outbox_.front());
        outbox_.pop_front();
        if (next.text.empty()) {
          batch += "event: close\ndata: 1\n\n";
          last = true;
          break;
        }
        // Answers for a page that has been replaced have nobody left to receive them.
        if (!next.page.empty() && next.page != page) continue;
        batch += "data: ";
        batch += next.text;
        batch += "\n\n";
      }
    }
    if (batch.empty()) batch = "event: ping\ndata: 1\n\n";
    open = write(batch) && !last;
  }
  std::lock_guard lock(mu_);
  if (activeStream_ == self) {
    activeStream_ = 0;
    streamGoneSince_ = SteadyClock::now();
  }
}

connector::Status Run(const WindowOptions& options) {
  if (gRunning.exchange(true)) return connector::Fail("the window is already running");
  connector::Status status;
  {
    Window window(options);
    status = window.Open();
    if (status) status = window.RunLoop();
  }
  gRunning = false;
  return status;
}

bool Owns(const Context* ctx) {
  std::lock_guard lock(gWindowsMu);
  return gWindows.contains(ctx);
}

void EmitEvent(Context* ctx, const std::string& name, const connector::Json& payload) {
  if (ctx == nullptr) return;
  reinterpret_cast<Window*>(ctx)->Emit(EventMessage(name, payload));
}

void OpenURL(Context* ctx, const std::string& url) {
  if (ctx == nullptr) return;
  // Only what a person may be sent to; anything else (a file, a program's own scheme) is not
  // handed to the desktop.
  if (url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:")) OpenExternal(url);
}

void Quit(Context* ctx) {
  if (ctx == nullptr) return;
  reinterpret_cast<Window*>(ctx)->RequestClose();
}

}  // namespace shell::browser
