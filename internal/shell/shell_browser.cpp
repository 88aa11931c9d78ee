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
//
// The page's calls, their answers and the program's events go through the window's dispatcher
// (dispatcher.h); this file carries them over HTTP and runs the browser.
//
// The browser is the window here, with its own keys, menus and links. What an app window must not
// do (reload our page and lose the wizard's state, show another site, open windows of its own,
// take another size) the bridge's transport refuses on the page's side, as far as a page can.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/http_server.h"
#include "internal/connector/secret_compare.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/shell/backends.h"
#include "internal/shell/browser_guard.h"
#include "internal/shell/bridge.h"
#include "internal/shell/dispatcher.h"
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
  var resizeWindow = w.resizeTo.bind(w);
  var nowFn = Date.now;
  var every = w.setInterval.bind(w);
  var after = w.setTimeout.bind(w);
  var cancelTimer = w.clearTimeout.bind(w);
  var onEvent = callFn.bind(EventTarget.prototype.addEventListener);
  var closeSource = callFn.bind(EventSource.prototype.close);
  var thenFn = callFn.bind(Promise.prototype.then);
  var stopEvent = callFn.bind(Event.prototype.preventDefault);
  var closestFn = callFn.bind(Element.prototype.closest);
  var URLCtor = w.URL;
  var defineOwn = Object.defineProperty;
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
  // A message the server refused or never got is reported, so that a call cannot wait forever.
  function post(text, fail) {
    thenFn(fetchFn('/__elvo/message?page=' + page, {
      method: 'POST', body: text, credentials: 'same-origin', cache: 'no-store',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' }
    }), function (response) {
      if (!response.ok && fail) fail('the setup program did not receive the call (status ' + response.status + ')');
    }, function () {
      if (fail) fail('the setup program did not receive the call (no connection)');
    });
  }
  var source = new EventSourceCtor('/__elvo/events?page=' + page);
  onEvent(source, 'message', function (e) { lastHeard = nowFn(); receive(e.data); });
  onEvent(source, 'ping', function () { lastHeard = nowFn(); });
  onEvent(source, 'close', end);
  // The program is gone (or the stream broke): the window goes with it.
  onEvent(source, 'error', end);
  every(function () { if (nowFn() - lastHeard > 5000) end(); }, 1000);

  // Only our page in this window. A reload would throw away the wizard's state while the program
  // goes on (and answer a page that no longer waits); links and windows elsewhere would show pages
  // that are not ours in a window running with the program's rights; a file or link dropped on the
  // page would open in its place. The browser's own context menu offers all of these, so it is kept
  // to editable fields (paste a code).
  function editable(target) {
    return !!(target && target.nodeType === 1 && closestFn(target, 'input, textarea, [contenteditable=""], [contenteditable="true"]'));
  }
  onEvent(w, 'keydown', function (e) {
    var key = e.key, ctrl = e.ctrlKey || e.metaKey;
    if (key === 'F5' || key === 'BrowserRefresh' || (ctrl && (key === 'r' || key === 'R'))) stopEvent(e);
  }, true);
  onEvent(w, 'contextmenu', function (e) { if (!editable(e.target)) stopEvent(e); }, true);
  function leavesPage(e) {
    var target = e.target;
    if (!target || target.nodeType !== 1) return;
    var link = closestFn(target, 'a[href], area[href]');
    if (!link) return;
    var to;
    try { to = new URLCtor(link.href, w.location.href); } catch (err) { stopEvent(e); return; }
    if (to.origin !== w.location.origin || link.target || e.button === 1 || e.ctrlKey || e.shiftKey || e.metaKey) stopEvent(e);
  }
  onEvent(w, 'click', leavesPage, true);
  onEvent(w, 'auxclick', leavesPage, true);
  onEvent(w, 'dragover', function (e) { if (!editable(e.target)) stopEvent(e); }, true);
  onEvent(w, 'drop', function (e) { if (!editable(e.target)) stopEvent(e); }, true);
  try { defineOwn(w, 'open', { value: function () { return null; }, writable: false, configurable: false }); } catch (err) {}

  // The browser takes --window-size as the outer size; the page is to get the window's size, so
  // the frame is added once it is known, and the window goes back to that size when it is resized
  // (where the browser allows an app window to resize itself).
  var wantWidth = 0, wantHeight = 0, resizing = 0;
  function keepSize() {
    resizing = 0;
    if (!wantWidth || (w.outerWidth === wantWidth && w.outerHeight === wantHeight)) return;
    try { resizeWindow(wantWidth, wantHeight); } catch (err) {}
  }
  onEvent(w, 'load', function () {
    var dw = w.outerWidth - w.innerWidth, dh = w.outerHeight - w.innerHeight;
    if (dw < 0 || dh < 0 || dw >= 200 || dh >= 200) dw = dh = 0;
    wantWidth = @WIDTH@ + dw;
    wantHeight = @HEIGHT@ + dh;
    keepSize();
  });
  // Once a resize has settled: a window being dragged to another size is not fought over.
  onEvent(w, 'resize', function () {
    if (resizing) cancelTimer(resizing);
    resizing = after(keepSize, 250);
  });)JS";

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

class Window final : public Carrier {
 public:
  Window(const WindowOptions& options, Context& dispatcher) : options_(options), dispatcher_(dispatcher) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() override;

  connector::Status Open();
  connector::Status RunLoop();

  // Carrier: any thread.
  void Deliver(uint64_t page, std::string message) override {
    std::lock_guard lock(mu_);
    if (closing_) return;
    outbox_.push_back({page, std::move(message)});
    cv_.notify_all();
  }
  void RequestClose() override {
    std::lock_guard lock(mu_);
    closeRequested_ = true;
    cv_.notify_all();
  }
  void OpenExternal(const std::string& url) override { shell::browser::OpenExternal(url); }
  // A drag needs nothing from us: the browser's own title bar moves the window.

 private:
  struct outgoing {
    uint64_t page;     // the page load it is for; kAnyPage: whichever page is shown
    std::string text;  // one JSON text; empty for the final "close"
  };

  void handle(const connector::ServerRequest& req, connector::ServerResponse& out);
  void serveLaunch(const connector::ServerRequest& req, connector::ServerResponse& out);
  void serveMessage(const connector::ServerRequest& req, connector::ServerResponse& out);
  void streamEvents(const std::string& page, const connector::ServerResponse::StreamWrite& write,
                    const std::stop_token& stop);
  // The dispatcher's id of a page load, by the random id the page chose; a page id seen for the
  // first time is a new page load. Holds mu_.
  uint64_t pageLocked(const std::string& id);
  void closeBrowser();

  const WindowOptions& options_;
  Context& dispatcher_;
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
  std::map<std::string, uint64_t, std::less<>> pages_;
  // The event stream now serving the page (0: none), and when the last one ended.
  uint64_t streamSeq_ = 0;
  uint64_t activeStream_ = 0;
  bool everConnected_ = false;
  SteadyClock::time_point streamGoneSince_{};
};

connector::Status Window::Open() {
  auto browser = FindBrowser();
  if (!browser) {
    auto offered = OfferBrowser(browser.error().message(), options_.browserInstallerURL);
    if (!offered) return std::unexpected(offered.error());
    if (!*offered) return connector::Fail(connector::Error(browser.error().message(), connector::ErrorKind::Reported));
    browser = FindBrowser();
    if (!browser) return std::unexpected(connector::Wrap("after Microsoft Edge was installed", browser.error()));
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

  std::string transport(kBrowserTransport);
  transport.replace(transport.find("@WIDTH@"), 7, std::to_string(options_.width));
  transport.replace(transport.find("@HEIGHT@"), 8, std::to_string(options_.height));
  // The title becomes the window's; the bridge runs before anything of the page, let past the
  // page's content policy by its nonce.
  indexPage_ = WindowPage(FindAsset(options_.assets, "index.html")->data, options_.title,
                          BridgeScript(dispatcher_.MethodNames(), transport), *nonce);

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
  // The program's start-up hook runs here, before the browser starts, so the program holds the
  // handle before the page can reach any bound method.
  dispatcher_.Start(*this);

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
    outbox_.push_back({kAnyPage, std::string()});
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
  // The profile is the browser's; it goes once the browser has ended. Helpers may still be
  // letting go of their files for a moment.
  if (profile_) {
    for (int i = 0; i < 20 && !profile_->Remove(); ++i) std::this_thread::sleep_for(100ms);
  }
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
        cookieOk = connector::SecretsEqual(guard.session, std::string_view(pair).substr(eq + 1)) || cookieOk;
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
    if (ticketUsed_ || !connector::SecretsEqual(ticket_, presented)) {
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
  const std::string id = req.Query("page").value_or("");
  if (!validPageId(id)) {
    out.status = 400;
    return;
  }
  auto body = req.ReadBody(kMessageLimit + 1);
  if (!body || body->size() > kMessageLimit) {
    out.status = 400;
    return;
  }
  uint64_t page = kAnyPage;
  {
    std::lock_guard lock(mu_);
    page = pageLocked(id);
  }
  out.status = dispatcher_.Receive(page, *body) ? 204 : 400;
}

uint64_t Window::pageLocked(const std::string& id) {
  auto it = pages_.find(id);
  if (it != pages_.end()) return it->second;
  const uint64_t page = dispatcher_.NewPage();
  pages_.emplace(id, page);
  return page;
}

void Window::streamEvents(const std::string& pageId, const connector::ServerResponse::StreamWrite& write,
                          const std::stop_token& stop) {
  uint64_t self = 0;
  uint64_t page = kAnyPage;
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      (void)write("event: close\ndata: 1\n\n");
      return;
    }
    // A newer page (a reload) takes over from the stream before it.
    page = pageLocked(pageId);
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
      if (closing_ && outbox_.empty()) outbox_.push_back({kAnyPage, std::string()});
      std::deque<outgoing> later;
      while (!outbox_.empty()) {
        outgoing next = std::move(outbox_.front());
        outbox_.pop_front();
        if (next.text.empty()) {
          batch += "event: close\ndata: 1\n\n";
          last = true;
          break;
        }
        if (next.page != kAnyPage && next.page != page) {
          // An answer for a page that has been replaced has nobody left to receive it; one for a
          // newer page waits for that page's own stream.
          if (dispatcher_.IsCurrent(next.page)) later.push_back(std::move(next));
          continue;
        }
        batch += "data: ";
        batch += next.text;
        batch += "\n\n";
      }
      while (!later.empty()) {
        outbox_.push_front(std::move(later.back()));
        later.pop_back();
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
  Context dispatcher(options);
  if (auto st = dispatcher.Open(); !st) return st;
  connector::Status status;
  {
    Window window(options, dispatcher);
    status = window.Open();
    if (status) status = window.RunLoop();
    dispatcher.Closed();
  }
  // The browser has gone; bound calls still running finish before Run returns.
  dispatcher.Wait();
  return status;
}

}  // namespace shell::browser
