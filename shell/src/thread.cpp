/*
 * Starts a named pthread with a chosen stack size. The new thread owns the Start that carries the
 * name and body. join() reports whether the body returned, as opposed to leaving through
 * end_thread_abnormally's pthread_exit(nullptr).
 */
#include "shell/thread.hpp"

#include <cstdio>
#include <cstring>

#include "shell/text.hpp"

namespace shell {

namespace {
// A non-null marker, told apart from the nullptr that pthread_exit(nullptr) leaves as the result.
void* const kEndedNormally = reinterpret_cast<void*>(1);
}

struct Thread::Start {
  std::string name;
  std::function<void()> body;
};

Result<Thread> Thread::spawn(std::string name, std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) return fail(std::strerror(e));
  if (int e = pthread_attr_setstacksize(&attr, stack_size)) {
    pthread_attr_destroy(&attr);
    return fail(std::strerror(e));
  }
  // On success the new thread frees this through its unique_ptr; if creation fails the thread
  // never runs, so it is deleted below.
  auto* start = new Start{std::move(name), std::move(body)};
  Thread t;
  int e = pthread_create(
      &t.handle_, &attr,
      [](void* p) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(p));
        // Linux limits thread names to 15 bytes.
        pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
        s->body();
        return kEndedNormally;
      },
      start);
  pthread_attr_destroy(&attr);
  if (e) {
    delete start;
    return fail(os_error_text(e));
  }
  t.joinable_ = true;
  return t;
}

Thread::Thread(Thread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }

// Joins the thread this object holds before taking another, so a running thread is never left
// unjoined.
Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) join();
    handle_ = o.handle_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) join();
}

bool Thread::join() {
  // joinable_ is cleared first, so a second call returns false; false also means pthread_join
  // failed or the thread ended abnormally.
  if (!joinable_) return false;
  joinable_ = false;
  void* ret = nullptr;
  if (pthread_join(handle_, &ret) != 0) return false;
  return ret == kEndedNormally;
}

void end_thread_abnormally(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  pthread_exit(nullptr);
  __builtin_unreachable();  // winpthreads does not declare pthread_exit noreturn
}

}  // namespace shell
