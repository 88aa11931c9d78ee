#include "internal/connector/handler_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Tasks that wait until the test lets them go, counting how many are running.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      peak_ = std::max(peak_, running_);
      cv_.wait(lock, [&] { return open_; });
      --running_;
      ++done_;
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Well within the 5 s after which an idle thread looks for work of its own accord.
  bool runningIs(int n) {
    return testsupport::Eventually([&] {
      std::lock_guard lock(mu_);
      return running_ == n;
    }, 2s);
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0, peak_ = 0, done_ = 0;
};

// Every task gets a thread of its own up to the limit, whether the threads are new, idle or some
// of them busy, and however quickly the tasks follow each other; beyond the limit a task waits for
// a thread to come free.
TEST(HandlerPool, TasksRunSideBySideUpToTheLimit) {
  Gate gate;
  HandlerPool pool(3);

  // New threads.
  for (int i = 0; i < 3; ++i) pool.submit(gate.task());
  ASSERT_TRUE(gate.runningIs(3));
  gate.open();
  ASSERT_TRUE(testsupport::Eventually([&] { return gate.done() == 3; }, 5s));
  gate.close();

  // Three idle threads: one taken, then three tasks at once, the last beyond the limit.
  pool.submit(gate.task());
  ASSERT_TRUE(gate.runningIs(1));
  for (int i = 0; i < 3; ++i) pool.submit(gate.task());
  EXPECT_TRUE(gate.runningIs(3)) << "a task waited while a thread was idle";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.running(), 3);
  EXPECT_EQ(gate.peak(), 3) << "more tasks ran at once than the limit allows";
  gate.open();
  ASSERT_TRUE(testsupport::Eventually([&] { return gate.done() == 7; }, 5s));
}

// Many short tasks in a burst from several threads, where woken threads often find their task
// taken by a thread that was still running, are all run; afterwards idle threads still answer at
// once, and stop waits for what was queued.
TEST(HandlerPool, ABurstOfShortTasksIsRunToTheLast) {
  std::atomic<int> ran{0};
  Gate gate;
  HandlerPool pool(4);
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) pool.submit([&] { ran.fetch_add(1); });
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(testsupport::Eventually([&] { return ran.load() == 20000; }, 5s));
  for (int round = 0; round < 20; ++round) {
    pool.submit(gate.task());
    pool.submit(gate.task());
    ASSERT_TRUE(gate.runningIs(2)) << "round " << round;
    gate.open();
    ASSERT_TRUE(testsupport::Eventually([&] { return gate.running() == 0; }, 5s));
    gate.close();
    for (int i = 0; i < 200; ++i) pool.submit([&] { ran.fetch_add(1); });
  }
  for (int i = 0; i < 1000; ++i) pool.submit([&] { ran.fetch_add(1); });
  pool.stop();
  EXPECT_EQ(ran.load(), 20000 + 20 * 200 + 1000);
}

}  // namespace
}  // namespace connector
