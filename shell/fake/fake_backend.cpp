#include "shell/fake.hpp"
#include "shell/desktop_notification.hpp"

#include <algorithm>

namespace shell::fake {

FakeWindow::FakeWindow(WindowBuilder builder) : builder_(std::move(builder)) {}

// Prefixes are checked in map order, and the first match returns its error without logging
// anything. For example, after fail_on("eval:", "x"), eval_script("1") fails while "show" is still
// logged.
Status FakeWindow::record(std::string entry) {
  std::lock_guard lock(mutex_);
  for (const auto& [prefix, error] : failures_)
    if (entry.compare(0, prefix.size(), prefix) == 0) return fail(error);
  log_.push_back(std::move(entry));
  return {};
}

std::vector<std::string> FakeWindow::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Bridge scripts bypass record(), so fail_on() never makes them fail and clear_requests() does not
// remove them.
Status FakeWindow::eval_bridge_script(const DocumentRef& document, std::string script) {
  std::lock_guard lock(mutex_);
  bridge_scripts_.push_back(BridgeScript{document, std::move(script)});
  return {};
}

std::vector<FakeWindow::BridgeScript> FakeWindow::bridge_scripts() const {
  std::lock_guard lock(mutex_);
  return bridge_scripts_;
}

void FakeWindow::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeWindow::fail_on(std::string prefix, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[std::move(prefix)] = std::move(error);
}

FakeBackend::FakeBackend() = default;

// Resetting exit_code_ lets the backend run again after an earlier quit. ready() runs before any
// posted work.
Result<int> FakeBackend::run(const AppHandle&, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    exit_code_.reset();
  }
  if (ready) ready();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      // Wakes when quit() has set a code or work is queued.
      cv_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      // Once a quit code is set, queued work is dropped rather than run.
      if (exit_code_ && queue_.empty()) return *exit_code_;
      if (exit_code_) {
        queue_.clear();
        return *exit_code_;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the work may itself post or quit without deadlocking.
    fn();
  }
}

void FakeBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void FakeBackend::post_after(std::chrono::milliseconds, std::function<void()> fn) { post(std::move(fn)); }

bool FakeBackend::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

void FakeBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first quit code wins, and later calls are ignored until run() resets it.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

void FakeBackend::adopt_current_thread() {
  std::lock_guard lock(mutex_);
  loop_thread_ = std::this_thread::get_id();
}

// Runs on the caller's thread without waiting and ignores any quit code. Work posted by the
// running work is also run, because the loop stops only on an empty queue.
void FakeBackend::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

Result<std::shared_ptr<Window>> FakeBackend::create_window(const AppHandle&, WindowBuilder builder) {
  if (on_create_window) {
    auto custom = on_create_window(builder);
    // An error or a non-null window from the hook is returned as is. A successful null falls
    // through to a default FakeWindow.
    if (!custom || *custom) return custom;
  }
  auto w = std::make_shared<FakeWindow>(std::move(builder));
  std::lock_guard lock(mutex_);
  // A later window with the same label replaces the earlier one in the map.
  windows_[w->label()] = w;
  return std::static_pointer_cast<Window>(w);
}

Result<std::shared_ptr<TrayIcon>> FakeBackend::create_tray(const AppHandle&, TrayBuilder builder) {
  if (on_create_tray) {
    if (auto s = on_create_tray(builder); !s) return fail(s.error());
  }
  auto t = std::make_shared<FakeTray>(std::move(builder));
  std::lock_guard lock(mutex_);
  // Only the most recently created tray is kept.
  tray_ = t;
  return std::static_pointer_cast<TrayIcon>(t);
}

bool FakeBackend::has_theme_icon(std::string_view name) const {
  return std::find(theme_icons.begin(), theme_icons.end(), name) != theme_icons.end();
}

Result<std::optional<FilePick>> FakeBackend::pick_file(const FileDialogOptions& options) {
  {
    std::lock_guard lock(mutex_);
    // The options are recorded before the hook runs, so they are recorded even when the hook
    // fails.
    dialogs_.push_back(options);
  }
  if (on_pick_file) return on_pick_file(options);
  return std::optional<FilePick>{};
}

Result<std::uint32_t> FakeBackend::notify(const Notification& n) {
  if (on_notify) {
    // On hook failure the notification is neither recorded nor given an id.
    if (auto s = on_notify(n); !s) return fail(s.error());
  }
  std::lock_guard lock(mutex_);
  notifications_.push_back(n);
  // The id is the count after the push, so ids run 1, 2, 3 and are never reused.
  auto id = static_cast<std::uint32_t>(notifications_.size());
  notifications_.back().id = id;
  return id;
}

Status FakeBackend::close_notification(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  closed_.push_back(id);
  return {};
}

void FakeBackend::show_message(MessageDialog dialog, std::function<void(bool)> answer) {
  // A held dialog bypasses on_message, and its answer waits for answer_open_messages().
  if (hold_messages) {
    std::lock_guard lock(mutex_);
    messages_.push_back(dialog);
    open_messages_.push_back(std::move(answer));
    return;
  }
  // The hook and the answer both run outside the lock.
  bool ok = on_message ? on_message(dialog) : true;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(dialog));
  }
  answer(ok);
}

void FakeBackend::ask_permission(SitePermissionRequest request, std::function<void(std::optional<bool>)> answer) {
  if (hold_questions) {
    std::lock_guard lock(mutex_);
    questions_.push_back(request);
    open_questions_.emplace_back(std::move(request), std::move(answer));
    return;
  }
  // Without a hook, the question counts as dismissed.
  std::optional<bool> given = on_ask ? on_ask(request) : std::nullopt;
  {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(request));
  }
  answer(given);
}

void FakeBackend::answer_open_questions(std::optional<bool> given) {
  decltype(open_questions_) open;
  {
    std::lock_guard lock(mutex_);
    // Questions held by these answers land in the fresh open_questions_ and wait for the next
    // call.
    open.swap(open_questions_);
  }
  // Outside the lock: an answer may ask again.
  for (auto& [request, answer] : open) answer(given);
}

void FakeBackend::answer_open_messages(bool ok) {
  decltype(open_messages_) open;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_messages_);
  }
  for (auto& answer : open) answer(ok);
}

Status FakeBackend::open_url(std::string_view url) {
  if (on_open_url) {
    // A failing hook's status is returned, and the URL is not recorded.
    if (auto s = on_open_url(url); !s) return s;
  }
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

std::vector<FileDialogOptions> FakeBackend::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
std::vector<Notification> FakeBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::vector<std::uint32_t> FakeBackend::closed_notifications() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
std::vector<MessageDialog> FakeBackend::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
std::vector<SitePermissionRequest> FakeBackend::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}
std::vector<std::string> FakeBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::shared_ptr<FakeWindow> FakeBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // Returns null when no window has this label.
  return it == windows_.end() ? nullptr : it->second;
}
std::vector<std::shared_ptr<FakeWindow>> FakeBackend::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<FakeWindow>> out;
  // The output comes out in label order because windows_ is a std::map.
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}
std::shared_ptr<FakeTray> FakeBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

}  // namespace shell::fake
