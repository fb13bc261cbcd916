#pragma once
// The GTK backend's parts, shared between its source files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"
#include "shell/bridge_script.hpp"

namespace shell::gtk {

class Profile;
class ShellWindow;

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<int> run(const AppHandle& app, std::function<void()> ready) override;
  void post(std::function<void()> fn) override;
  // Runs `fn` now when called on the loop thread with nothing queued before it, else after
  // what is queued: an answer to a page never overtakes the events on their way to it.
  void run_in_order(std::function<void()> fn);
  bool on_loop_thread() const override;
  void quit(int code) override;

  Result<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowBuilder builder) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayBuilder builder) override;

  Result<std::optional<FilePick>> pick_file(const FileDialogOptions& options) override;
  Result<std::uint32_t> notify(const Notification& notification) override;
  Status close_notification(std::uint32_t id) override;
  void show_message(MessageDialog dialog, std::function<void(bool)> answer) override;
  // Loop thread, like the page calls that ask.
  std::optional<bool> site_permission(const std::string& origin, const std::string& kind) override;
  void ask_site_permission(SitePermissionRequest request, std::function<void(std::optional<bool>)> answer) override;
  Status open_url(std::string_view url) override;

  void emit_to_page(const std::string& window_label, std::uint64_t handler_id, const Event& event) override;

  // Loop thread: a shell window's native window is gone.
  void window_gone(const AppHandle& app, const std::string& label);
  // Loop thread: the native window of a shell window, if it is open.
  GtkWindow* native_window(const std::string& label) const;

 private:
  static gboolean drain(gpointer self);
  static gboolean drain_after_wait(gpointer self);
  void drain_queue(bool GtkBackend::*scheduled);  // clears the flag of the source that ran
  // Caller holds mutex_. Work drains at once; events alone wait up to kEventWait for
  // those that follow them.
  void schedule_drain();
  void schedule_event_drain();
  // Loop thread: the events in list order, one script per window and bounded run of them.
  void deliver_events(std::vector<PageEvent>& events);

  std::thread::id loop_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};

  // Posted work, or an event for a page: events that follow one another in the queue
  // reach a page as one script, which spares the engine a script per event (a download
  // sends thousands).
  struct Posted {
    std::function<void()> fn;
    std::optional<PageEvent> event;
  };
  std::mutex mutex_;  // guards the queue
  std::deque<Posted> queue_;
  bool drain_scheduled_ = false;
  bool wait_scheduled_ = false;

  // Loop thread only.
  std::unique_ptr<Profile> profile_;
  std::map<std::string, std::weak_ptr<ShellWindow>> windows_;
};

// The web context every shell window shares: the persistent profile, the local
// origin, the web-process extension and the site-permission decisions.
class Profile {
 public:
  static Result<std::unique_ptr<Profile>> create(const AppHandle& app);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  WebKitWebContext* context() const { return context_; }
  WebKitWebsiteDataManager* data_manager() const { return data_; }

  // Marks a view as outside the shell (a window a page opened): its pages get no page
  // bridge. The mark goes with the view.
  void add_outside_page(WebKitWebView* view);

  // Every kind of website data of the profile, and the stored permission decisions.
  void clear_browsing_data();
  // Asks the user (or answers from a stored decision) for a page's permission request.
  gboolean handle_permission_request(WebKitWebView* view, WebKitPermissionRequest* request);
  std::optional<bool> decision(const std::string& origin, const std::string& kind) const;
  // Answers from the stored decisions, else asks in a dialog over `parent` and stores
  // the answer (none: dismissed). One dialog per site and kinds at a time.
  void ask(GtkWindow* parent, const std::string& origin, std::vector<std::string> kinds,
           std::function<void(std::optional<bool>)> answer);

  struct Decisions;

 private:
  Profile() = default;
  WebKitWebContext* context_ = nullptr;
  WebKitWebsiteDataManager* data_ = nullptr;
  std::unique_ptr<Decisions> decisions_;
  std::map<std::string, std::vector<std::function<void(std::optional<bool>)>>> asking_;
  std::map<WebKitWebView*, guint64> outside_pages_;

  GVariant* outside_page_ids() const;
  void broadcast_outside_pages();
  static void on_initialize_extensions(WebKitWebContext* context, gpointer self);
};

// Saves the downloads of the context's web views in the user's download folder and
// tells the user where each went (downloads.cpp).
void watch_downloads(WebKitWebContext* context, const AppHandle& app);

// Loop thread: a window of its own, outside the shell, for a page's new-window request.
GtkWidget* create_popup_view(WebKitWebView* opener, Profile& profile);

Result<std::shared_ptr<ShellWindow>> create_shell_window(GtkBackend& backend, Profile& profile, const AppHandle& app,
                                                         WindowBuilder builder);

// Puts `view` into an overlay for `window` with what a browser gives pages: the reload,
// history and print keys, the error page with Retry (also when the network comes back)
// and a loading bar. Answers the overlay, for the window's content.
GtkWidget* attach_browsing(GtkWindow* window, WebKitWebView* view);

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(GtkBackend& backend, Profile& profile, std::weak_ptr<AppCore> core, WindowBuilder builder);
  ~ShellWindow() override;

  const std::string& label() const override { return builder_.entry.label; }
  Status show() override;
  Status focus() override;
  Status eval_script(std::string script) override;
  Status navigate(const Url& url) override;
  Status clear_browsing_data() override;
  Status close() override;

  // Loop thread.
  Status build();
  void deliver_events(std::span<const PageEvent> events);
  GtkWindow* native_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 private:
  Status request(std::function<void(ShellWindow&)> fn);
  void add_scripts(WebKitUserContentManager* ucm, const AppHandle& app, const Url& start);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  // The page's alert and confirm, as the dialog plugin's message command (script_dialogs.cpp).
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);

  GtkBackend& backend_;
  Profile& profile_;
  std::weak_ptr<AppCore> core_;
  WindowBuilder builder_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  // The serialized security origin of the main frame's current document, as its web
  // process said when the document began ("null" until then). The view's URI names where
  // a pending navigation goes, so the page's own questions (alert, confirm, permission
  // requests) are judged by the document that is there.
  std::string main_document_origin_ = "null";
};

}  // namespace shell::gtk
