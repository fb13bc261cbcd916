#pragma once
// The task run time: a pool of worker threads for tasks, a separate blocking pool,
// and timers. Tasks are coroutines; a task waiting on a timer or on network input is
// suspended and holds no worker thread.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace shell {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Queues a detached task. A task that ends with an exception ends alone.
  void spawn(Task<void> task) {
    asio::co_spawn(workers_, std::move(task), [](std::exception_ptr) {});
  }

  // Runs `f` on the blocking pool and resumes the awaiting task with its result.
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    // Each step in its own statement: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto job = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
    auto op = asio::co_spawn(blocking_, std::move(job), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Stops accepting work and joins every thread.
  void shutdown();
  // Stops without joining.
  void stop();
  // Whether the calling thread is one of the run time's.
  bool in_own_thread();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Suspends the current task for `d`; no thread waits meanwhile.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace shell
