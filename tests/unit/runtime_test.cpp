// The task run time: waiting tasks hold no worker thread, and blocking work runs beside
// the workers, not on them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "shell/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// What the tasks of a test share. Coroutine lambdas get it as a parameter: a capture
// would live in the closure, which is gone once the task is spawned.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0, woke = 0, woke_after_all_waited = 0;
  bool other_ran = false, blocking_done = false;
  int answer = 0;

  template <class Pred>
  bool wait_for(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
};

constexpr int kSleepers = 32;

shell::Task<void> sleeper(Shared* s) {
  {
    std::lock_guard lock(s->mutex);
    ++s->waiting;
  }
  co_await shell::sleep_for(1500ms);
  std::lock_guard lock(s->mutex);
  if (s->waiting == kSleepers) ++s->woke_after_all_waited;
  ++s->woke;
  s->cv.notify_all();
}

TEST(Runtime, TimerWaitsShareOneWorker) {
  Shared s;  // outlives the run time, whose threads join first
  shell::Runtime rt(/*workers=*/1, /*blocking=*/1);
  for (int i = 0; i < kSleepers; ++i) rt.spawn(sleeper(&s));
  // Every task reaches its wait while the first still sleeps: a sleeping task does not
  // hold the single worker.
  EXPECT_TRUE(s.wait_for(60s, [&] { return s.woke == kSleepers; }));
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.waiting, kSleepers);
  EXPECT_EQ(s.woke_after_all_waited, kSleepers);
}

shell::Task<void> blocker(shell::Runtime* rt, std::shared_future<void> released, Shared* s) {
  // Blocks until the other task has run; on the only worker that could never happen.
  // Named first: GCC 12 destroys a temporary of a co_await expression twice.
  auto job = [released] {
    released.wait();
    return 42;
  };
  auto blocking = rt->run_blocking(std::move(job));
  int r = co_await std::move(blocking);
  std::lock_guard lock(s->mutex);
  s->answer = r;
  s->blocking_done = true;
  s->cv.notify_all();
}

shell::Task<void> releaser(std::promise<void>* release, Shared* s) {
  {
    std::lock_guard lock(s->mutex);
    s->other_ran = true;
  }
  release->set_value();
  co_return;
}

TEST(Runtime, BlockingWorkDoesNotStarveTheWorkers) {
  Shared s;
  std::promise<void> release;
  shell::Runtime rt(/*workers=*/1, /*blocking=*/1);
  rt.spawn(blocker(&rt, release.get_future().share(), &s));
  rt.spawn(releaser(&release, &s));

  bool finished = s.wait_for(30s, [&] { return s.blocking_done; });
  EXPECT_TRUE(finished);
  std::lock_guard lock(s.mutex);
  if (!finished && !s.other_ran) release.set_value();  // let the pool stop
  EXPECT_TRUE(s.other_ran);
  EXPECT_EQ(s.answer, 42);
}

}  // namespace
