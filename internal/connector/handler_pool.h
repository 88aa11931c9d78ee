// The few threads of the HTTP server that run handlers which may wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace connector {

// The few threads that run handlers which may wait (a repair takes minutes). A thread starts when
// work arrives and no thread is free, up to the limit; beyond it work waits its turn. A thread
// leaves after a while without work, so an idle server keeps none.
class HandlerPool {
 public:
  explicit HandlerPool(size_t limit) : limit_(std::max<size_t>(1, limit)) {}
  ~HandlerPool() { stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void submit(std::function<void()> task) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      reapLocked();
      wake = dispatchLocked();
    }
    // Outside the lock, so that the thread woken does not wait for it at once.
    if (wake) cv_.notify_one();
  }

  // Ends every thread once the work queued has been done.
  void stop() {
    std::list<worker> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.swap(threads_);
      finished_ = 0;
    }
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  size_t limit() const { return limit_; }

 private:
  struct worker {
    std::thread thread;
    bool done = false;
  };

  void work(std::list<worker>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Once stopping, every thread is awake and the threads there are finish what is queued.
        const bool wakeNext = !tasks_.empty() && !stopping_ && dispatchLocked();
        lock.unlock();
        if (wakeNext) cv_.notify_one();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const auto until = std::chrono::steady_clock::now() + kIdle;
      bool idleTooLong = false;
      while (tasks_.empty() && !stopping_ && !idleTooLong) {
        idleTooLong = cv_.wait_until(lock, until) == std::cv_status::timeout;
        // Whoever returns from the wait ends the wake on its way: it takes the task, or a thread
        // still running took it first and the next task must wake someone again.
        waking_ = false;
      }
      --idle_;
      if (tasks_.empty() && !stopping_) break;
    }
    // Joined by the next submit or by stop; the list entry stays until then.
    self->done = true;
    ++finished_;
  }

  // For the first task waiting: wakes an idle thread unless one is on its way already (that one
  // passes on what it leaves), or starts a thread when none is idle and the limit allows. A wake
  // per task would rouse threads that find nothing left to do. True when a thread is to be woken.
  bool dispatchLocked() {
    if (idle_ > 0) {
      if (waking_) return false;
      waking_ = true;
      return true;
    }
    if (threads_.size() - finished_ < limit_) {
      try {
        threads_.emplace_back();
        auto it = std::prev(threads_.end());
        it->thread = std::thread([this, it] { work(it); });
      } catch (const std::system_error&) {
        // No thread to be had now: the task waits for one that is running or starts later.
        threads_.pop_back();
      }
    }
    return false;
  }

  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done) {
        it->thread.join();
        --finished_;
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A thread leaves after this long without work.
  static constexpr std::chrono::seconds kIdle{5};

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<worker> threads_;
  size_t idle_ = 0;      // threads waiting for work
  size_t finished_ = 0;  // threads that have left but are not joined yet
  bool waking_ = false;  // a thread has been woken and has not taken its task yet
  bool stopping_ = false;
};

}  // namespace connector
