#include "internal/shell/dispatcher.h"

#include <exception>
#include <system_error>
#include <utility>

namespace shell {
namespace {

// One window per process: the program has one, and GTK runs on one thread.
std::atomic<bool> gWindowTaken{false};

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

// Only what a person may be sent to; anything else (a file, a program's own scheme) is not handed
// to the desktop.
bool mayOpen(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

}  // namespace

Context::Context(const WindowOptions& options) : options_(options) {}

Context::~Context() {
  Wait();
  if (ownsWindow_) gWindowTaken = false;
}

connector::Status Context::Open() {
  if (gWindowTaken.exchange(true)) return connector::Fail("the window is already running");
  ownsWindow_ = true;
  for (const auto& m : options_.methods) {
    if (!IsScriptIdentifier(m.name)) return connector::Failf("bad bound method name \"{}\"", m.name);
    if (!m.call) return connector::Failf("bound method {} has no function", m.name);
    if (!methods_.emplace(m.name, &m.call).second) {
      return connector::Failf("bound method {} is bound twice", m.name);
    }
  }
  if (FindAsset(options_.assets, "index.html") == nullptr) {
    return connector::Fail("the page assets have no index.html");
  }
  return connector::Ok();
}

std::vector<std::string> Context::MethodNames() const {
  std::vector<std::string> names;
  for (const auto& m : options_.methods) names.push_back(m.name);
  return names;
}

void Context::Start(Carrier& carrier) {
  {
    std::unique_lock lock(carrierMu_);
    carrier_ = &carrier;
  }
  started_ = true;
  if (options_.onStartup) options_.onStartup(this);
}

uint64_t Context::NewPage() { return ++page_; }

connector::Status Context::Receive(uint64_t page, std::string_view text) {
  auto message = ParsePageMessage(text);
  if (!message) return std::unexpected(message.error());
  if (auto* c = std::get_if<CallMessage>(&*message)) {
    call(page, std::move(*c));
  } else if (std::holds_alternative<QuitMessage>(*message)) {
    Quit();
  } else if (std::holds_alternative<DragMessage>(*message)) {
    std::shared_lock lock(carrierMu_);
    if (carrier_ != nullptr) carrier_->StartDrag();
  }
  return connector::Ok();
}

void Context::call(uint64_t page, CallMessage message) {
  reap();
  auto it = methods_.find(message.method);
  if (it == methods_.end()) {
    deliver(page, ReplyMessage(message.id, connector::Failf("no bound method named {}", message.method)));
    return;
  }
  const Method* method = it->second;
  const uint64_t id = message.id;
  std::lock_guard lock(workersMu_);
  const uint64_t key = ++workerSeq_;
  try {
    workers_.emplace(key, std::thread([this, method, key, page, id, args = std::move(message.args)] {
      deliver(page, ReplyMessage(id, callSafely(*method, args)));
      std::lock_guard done(workersMu_);
      finished_.push_back(key);
    }));
  } catch (const std::system_error& e) {
    deliver(page, ReplyMessage(id, connector::Failf("cannot start the call: {}", e.what())));
  }
}

void Context::deliver(uint64_t page, std::string message) {
  // An answer for a page that has since been replaced has nobody left to receive it.
  if (!IsCurrent(page)) return;
  std::shared_lock lock(carrierMu_);
  if (carrier_ != nullptr) carrier_->Deliver(page, std::move(message));
}

void Context::reap() {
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

void Context::Closed() {
  {
    std::unique_lock lock(carrierMu_);
    if (carrier_ == nullptr) return;
    carrier_ = nullptr;
  }
  if (started_ && options_.onClosed) options_.onClosed();
}

void Context::Wait() {
  // Bound methods may use this handle and the caller's objects; none outlives the window's run.
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& [key, worker] : workers) worker.join();
}

void Context::Emit(const std::string& name, const connector::Json& payload) {
  deliver(kAnyPage, EventMessage(name, payload));
}

void Context::OpenURL(const std::string& url) {
  if (!mayOpen(url)) return;
  std::shared_lock lock(carrierMu_);
  if (carrier_ != nullptr) carrier_->OpenExternal(url);
}

void Context::Quit() {
  std::shared_lock lock(carrierMu_);
  if (carrier_ != nullptr) carrier_->RequestClose();
}

// ---- shell.h: the program's calls through its handle -------------------------------------------

void EmitEvent(Context* ctx, const std::string& name, const connector::Json& payload) {
  if (ctx != nullptr) ctx->Emit(name, payload);
}

void OpenURL(Context* ctx, const std::string& url) {
  if (ctx != nullptr) ctx->OpenURL(url);
}

void Quit(Context* ctx) {
  if (ctx != nullptr) ctx->Quit();
}

}  // namespace shell
