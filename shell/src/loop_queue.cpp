#include "loop_queue.hpp"

#include <chrono>

#include "shell/backend.hpp"

namespace shell {

namespace {
// Events that come faster than a page takes them are gathered this long and reach the
// page as one script. Work posted meanwhile drains at once, the events before it first:
// the order stays.
constexpr std::chrono::milliseconds kEventWait{5};
}  // namespace

LoopQueue::LoopQueue(Backend& backend, Deliver deliver) : backend_(backend), deliver_(std::move(deliver)) {}

void LoopQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Posted{std::move(fn), std::nullopt});
  schedule_drain();
}

void LoopQueue::run_in_order(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!backend_.on_loop_thread() || !queue_.empty() || draining_left_ > 0) {
      queue_.push_back(Posted{std::move(fn), std::nullopt});
      schedule_drain();
      return;
    }
  }
  fn();
}

void LoopQueue::emit(PageEvent event) {
  const bool loop = backend_.on_loop_thread();
  {
    std::lock_guard lock(mutex_);
    if (!loop || !queue_.empty() || draining_left_ > 0) {
      queue_.push_back(Posted{nullptr, std::move(event)});
      if (loop) {
        schedule_drain();
      } else {
        schedule_event_drain();
      }
      return;
    }
  }
  // Nothing is on its way before it: the page has it now.
  std::vector<PageEvent> one;
  one.push_back(std::move(event));
  deliver(one);
}

void LoopQueue::schedule_drain() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // One drain empties the whole queue, so posted work runs in the order it was posted.
  backend_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain(&LoopQueue::drain_scheduled_);
  });
}

void LoopQueue::schedule_event_drain() {
  if (drain_scheduled_ || wait_scheduled_) return;
  wait_scheduled_ = true;
  backend_.post_after(kEventWait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain(&LoopQueue::wait_scheduled_);
  });
}

void LoopQueue::drain(bool LoopQueue::*scheduled) {
  std::deque<Posted> batch;
  {
    std::lock_guard lock(mutex_);
    this->*scheduled = false;
    batch.swap(queue_);
  }
  // Events go out before the work posted after them, and after the work posted before.
  std::vector<PageEvent> events;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& item = batch[i];
    if (item.event) {
      events.push_back(std::move(*item.event));
      continue;
    }
    deliver(events);
    if (!item.fn) continue;
    {
      // What this work answers or emits comes after the rest of the batch.
      std::lock_guard lock(mutex_);
      draining_left_ = batch.size() - i - 1;
    }
    item.fn();
  }
  {
    std::lock_guard lock(mutex_);
    draining_left_ = 0;
  }
  deliver(events);
}

void LoopQueue::deliver(std::vector<PageEvent>& events) {
  if (events.empty()) return;
  // Per document of a window, in order; a document's run is cut into scripts of bounded
  // count and size.
  std::vector<bool> done(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (done[i]) continue;
    const std::string label = events[i].window_label;
    const DocumentRef document = events[i].document;
    std::vector<PageEvent> run;
    for (std::size_t j = i; j < events.size(); ++j) {
      if (done[j] || events[j].window_label != label || events[j].document != document) continue;
      done[j] = true;
      run.push_back(std::move(events[j]));
    }
    std::size_t first = 0, bytes = 0;
    for (std::size_t k = 0; k < run.size(); ++k) {
      bytes += run[k].event.payload.size();
      const bool last = k + 1 == run.size();
      if (last || k + 1 - first == kMaxPerScript || bytes + run[k + 1].event.payload.size() > kMaxScriptPayload) {
        deliver_(label, std::span<const PageEvent>(run).subspan(first, k + 1 - first));
        first = k + 1;
        bytes = 0;
      }
    }
  }
  events.clear();
}

}  // namespace shell
