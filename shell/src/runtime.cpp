/*
 * Owns two pools, one for workers and one for blocking work. stop() only halts both, while
 * shutdown(), which the destructor also runs, halts and then joins them.
 */
#include "shell/runtime.hpp"

#include <algorithm>
#include <thread>

namespace shell {

namespace {
// hardware_concurrency() may report 0 when it cannot tell; the max keeps at least two workers.
unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : workers_(workers ? workers : default_workers()), blocking_(blocking ? blocking : 8) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
}

bool Runtime::in_own_thread() {
  return workers_.get_executor().running_in_this_thread() || blocking_.get_executor().running_in_this_thread();
}

void Runtime::shutdown() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace shell
