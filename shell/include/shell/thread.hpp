#pragma once
// A named thread with an explicit stack size, whose body may end abnormally.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <pthread.h>

#include "shell/result.hpp"

namespace shell {

class Thread {
 public:
  // Starts `body` on a new thread named `name` with exactly `stack_size` bytes of stack.
  // The error is the system's description of why it could not start.
  static Result<Thread> spawn(std::string name, std::size_t stack_size, std::function<void()> body);
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();

  // Waits for the thread; false when its body ended abnormally (see end_abnormally).
  bool join();

 private:
  Thread() = default;
  struct Start;
  pthread_t handle_{};
  bool joinable_ = false;
};

// Ends the calling thread (one started by Thread::spawn) abnormally after writing
// `message` to standard error; its joiner sees a failed join.
[[noreturn]] void end_thread_abnormally(const std::string& message);

}  // namespace shell
