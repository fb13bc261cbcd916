#pragma once
// The work posted to the event loop and the events on their way to pages, in one queue:
// an answer to a page never overtakes the events sent to it before, and events that
// follow one another reach a page as one script (a download sends thousands a second).
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/bridge_script.hpp"

namespace shell {

class Backend;

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  // `deliver` runs on the loop thread with a run of events for one document of a window,
  // in order.
  using Deliver = std::function<void(const std::string& window_label, std::span<const PageEvent> events)>;
  LoopQueue(Backend& backend, Deliver deliver);

  // Runs `fn` on the loop thread, always later, after what is queued.
  void post(std::function<void()> fn);
  // Runs `fn` now when called on the loop thread with nothing queued before it, else
  // after what is queued.
  void run_in_order(std::function<void()> fn);
  // An event for one page listener.
  void emit(PageEvent event);

  // A document's run is cut into scripts of at most this many events and payload bytes
  // (an event above the size goes alone).
  static constexpr std::size_t kMaxPerScript = 256;
  static constexpr std::size_t kMaxScriptPayload = std::size_t{1} << 20;

 private:
  struct Posted {
    std::function<void()> fn;
    std::optional<PageEvent> event;
  };
  // Caller holds mutex_. Work drains at once; events alone wait a little for those that
  // follow them.
  void schedule_drain();
  void schedule_event_drain();
  void drain(bool LoopQueue::*scheduled);
  void deliver(std::vector<PageEvent>& events);

  Backend& backend_;
  Deliver deliver_;
  std::mutex mutex_;
  std::deque<Posted> queue_;
  bool drain_scheduled_ = false;
  bool wait_scheduled_ = false;
  // Items of the batch being drained that are still to come: while there are any, what
  // the loop adds goes behind them.
  std::size_t draining_left_ = 0;
};

}  // namespace shell
