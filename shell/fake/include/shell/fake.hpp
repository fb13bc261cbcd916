#pragma once
// In-process fake backend: an event loop on the calling thread, windows and trays that
// record what was asked of them, and scripted answers for dialogs and notifications.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/backend.hpp"
#include "shell/desktop_notification.hpp"

namespace shell::fake {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowBuilder builder);
  const std::string& label() const override { return builder_.entry.label; }
  Status show() override { return record("show"); }
  Status focus() override { return record("focus"); }
  Status eval_script(std::string script) override { return record("eval:" + script); }
  Status navigate(const Url& url) override { return record("navigate:" + url.href()); }
  Status close() override { return record("close"); }
  // Kept apart from the requests: what the engine handed the page bridge, and where.
  Status eval_bridge_script(const DocumentRef& document, std::string script) override;
  struct BridgeScript {
    DocumentRef document;
    std::string script;
  };

  const WindowBuilder& builder() const { return builder_; }
  std::vector<std::string> requests() const;
  void clear_requests();
  std::vector<BridgeScript> bridge_scripts() const;
  // Makes every later request whose log entry starts with `prefix` fail with `error`.
  void fail_on(std::string prefix, std::string error);

 protected:
  Status clear_website_data() override { return record("clear"); }

 private:
  Status record(std::string entry);
  WindowBuilder builder_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<BridgeScript> bridge_scripts_;
  std::map<std::string, std::string> failures_;
};

class FakeTray final : public TrayIcon {
 public:
  explicit FakeTray(TrayBuilder b) : builder(std::move(b)) {}
  const std::string& id() const override { return builder.id; }
  TrayBuilder builder;
};

class FakeBackend final : public Backend {
 public:
  FakeBackend();

  Result<int> run(const AppHandle& app, std::function<void()> ready) override;
  void post(std::function<void()> fn) override;
  // No clock: the work is posted at once.
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool on_loop_thread() const override;
  void quit(int code) override;
  Result<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowBuilder builder) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayBuilder builder) override;
  bool has_theme_icon(std::string_view name) const override;
  Result<std::optional<FilePick>> pick_file(const FileDialogOptions& options) override;
  Result<std::uint32_t> notify(const Notification& n) override;
  Status close_notification(std::uint32_t id) override;
  void show_message(MessageDialog dialog, std::function<void(bool)> answer) override;
  void ask_permission(SitePermissionRequest request, std::function<void(std::optional<bool>)> answer) override;
  // Kept in memory.
  std::filesystem::path profile_file(const AppHandle&, std::string_view) override { return {}; }
  Status open_url(std::string_view url) override;

  // Makes the calling thread the loop thread without running a loop (for tests that
  // call loop-thread code directly).
  void adopt_current_thread();
  // Runs posted work until none is left (on the loop thread).
  void drain();

  // Scripted answers and what was asked.
  std::function<Result<std::optional<FilePick>>(const FileDialogOptions&)> on_pick_file;
  std::function<Status(const Notification&)> on_notify;
  std::function<Status(std::string_view)> on_open_url;
  // The user's answer to a message box (default OK) and to a permission question
  // (default: dismissed); answers are given at once, on the calling thread.
  std::function<bool(const MessageDialog&)> on_message;
  std::function<std::optional<bool>(const SitePermissionRequest&)> on_ask;
  // While set, questions stay open, as dialogs the user has not answered yet, until
  // answer_open_questions() answers them all (none: dismissed).
  bool hold_questions = false;
  void answer_open_questions(std::optional<bool> given);
  // The same for message boxes: held until answer_open_messages() answers them all.
  bool hold_messages = false;
  void answer_open_messages(bool ok);
  std::function<Result<std::shared_ptr<Window>>(WindowBuilder&)> on_create_window;  // null: FakeWindow
  std::function<Status(const TrayBuilder&)> on_create_tray;
  std::vector<std::string> theme_icons;  // the names the icon theme has (none by default)

  std::vector<FileDialogOptions> dialogs() const;
  std::vector<Notification> notifications() const;  // shown, ids from 1
  std::vector<std::uint32_t> closed_notifications() const;
  std::vector<MessageDialog> messages() const;
  std::vector<SitePermissionRequest> questions() const;  // asked of the user
  std::vector<std::string> opened_urls() const;
  std::shared_ptr<FakeWindow> window(const std::string& label) const;
  std::vector<std::shared_ptr<FakeWindow>> windows() const;  // by label
  std::shared_ptr<FakeTray> tray() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id loop_thread_;
  std::optional<int> exit_code_;
  std::vector<FileDialogOptions> dialogs_;
  std::vector<Notification> notifications_;
  std::vector<std::uint32_t> closed_;
  std::vector<MessageDialog> messages_;
  std::vector<SitePermissionRequest> questions_;
  std::vector<std::pair<SitePermissionRequest, std::function<void(std::optional<bool>)>>> open_questions_;
  std::vector<std::function<void(bool)>> open_messages_;
  std::vector<std::string> opened_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::shared_ptr<FakeTray> tray_;
};

}  // namespace shell::fake
