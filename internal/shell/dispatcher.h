#pragma once

// What every window backend shares, in one place: the page's bound methods, one worker thread per
// call with errors kept from ending the program, which page load an answer belongs to, the
// program's calls into the window (events, URLs, quit) and the one window a process may have.
// A backend only carries messages between its page and this dispatcher and runs its window.
//
// The handle the program holds (shell::Context) is the dispatcher of its window; it reaches the
// backend through the Carrier the backend hands it, so no handle is ever cast to a backend type.

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"
#include "internal/shell/bridge.h"
#include "internal/shell/shell.h"

namespace shell {

// A message for whichever page the window shows (events), as opposed to one page load.
inline constexpr uint64_t kAnyPage = 0;

// What a backend does for its dispatcher. Every function may be called from any thread and must
// return at once (queue the work for the window's own thread where the toolkit needs that).
class Carrier {
 public:
  virtual ~Carrier() = default;
  // One message (a line of JSON, see bridge.h) for the page load `page`, or for whichever page
  // shows when it is kAnyPage. Messages are handed over in the order the page must see them; the
  // backend checks IsCurrent(page) when it finally delivers, since a reload may come in between.
  virtual void Deliver(uint64_t page, std::string message) = 0;
  // Closes the window, as the page's quit does.
  virtual void RequestClose() = 0;
  // Hands an http, https or mailto URL to the desktop's default handler.
  virtual void OpenExternal(const std::string& url) = 0;
  // The page's left button went down on a drag region; backends whose window has its own title
  // bar ignore it.
  virtual void StartDrag() {}
};

class Context {
 public:
  explicit Context(const WindowOptions& options);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Waits for the bound calls still running, then gives up the process's window.
  ~Context();

  // Takes the process's one window and checks the options every backend relies on (method names,
  // the page's index). The errors are those Run reports.
  [[nodiscard]] connector::Status Open();

  // The bound methods' names, for the page's bridge script.
  std::vector<std::string> MethodNames() const;

  // The backend is ready to carry messages: from now on answers and events reach it. Runs the
  // program's start-up hook, so the program holds this handle before the page can call in.
  void Start(Carrier& carrier);

  // A new page load: answers to calls of earlier loads are dropped from now on, so that they do
  // not meet a reused call id in the new page. Returns the load's id.
  uint64_t NewPage();
  bool IsCurrent(uint64_t page) const { return page == kAnyPage || page == page_.load(); }

  // One message from the page load `page` (the bridge's JSON text). Calls start on a worker
  // thread of their own; quit and drag go to the backend. A malformed message is refused.
  connector::Status Receive(uint64_t page, std::string_view text);

  // The window has gone: nothing more reaches the backend, and the program's closed hook runs.
  // Window's thread.
  void Closed();

  // Waits for every bound call still running.
  void Wait();

  // The program's side (shell.h): any thread.
  void Emit(const std::string& name, const connector::Json& payload);
  void OpenURL(const std::string& url);
  void Quit();

 private:
  void call(uint64_t page, CallMessage message);
  void deliver(uint64_t page, std::string message);
  void reap();

  const WindowOptions& options_;
  std::map<std::string, const Method*, std::less<>> methods_;
  bool ownsWindow_ = false;
  bool started_ = false;

  std::atomic<uint64_t> page_{kAnyPage};

  // The backend while it carries messages; taken shared by whoever hands it something, exclusive
  // by Closed, so that once the window has gone no call of a worker reaches it any more.
  mutable std::shared_mutex carrierMu_;
  Carrier* carrier_ = nullptr;

  // Bound calls in flight, by a key of our own; each files its key in finished_ when done, so
  // that it is joined by the next call or at the end.
  std::mutex workersMu_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
  uint64_t workerSeq_ = 0;
};

}  // namespace shell
