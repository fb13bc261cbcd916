#pragma once
// The GTK backend's parts, shared between its source files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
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
#include "shell/desktop_notification.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_limits.hpp"

namespace shell::gtk {

class Profile;
class ShellWindow;

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<int> run(const AppHandle& app, std::function<void()> ready) override;
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool on_loop_thread() const override;
  void quit(int code) override;

  Result<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowBuilder builder) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayBuilder builder) override;
  bool has_theme_icon(std::string_view name) const override;

  Result<std::optional<FilePick>> pick_file(const FileDialogOptions& options) override;
  Result<std::uint32_t> notify(const Notification& notification) override;
  Status close_notification(std::uint32_t id) override;
  void show_message(MessageDialog dialog, std::function<void(bool)> answer) override;
  void ask_permission(SitePermissionRequest request, std::function<void(std::optional<bool>)> answer) override;
  void notification_decisions_changed(const std::map<std::string, bool>& by_origin) override;
  std::filesystem::path profile_file(const AppHandle& app, std::string_view name) override;
  Status open_url(std::string_view url) override;

  // Loop thread: a shell window's native window is gone.
  void window_gone(const AppHandle& app, const std::string& label);
  // Loop thread: the native window of a shell window, if it is open.
  GtkWindow* native_window(const std::string& label) const;

 private:
  std::thread::id loop_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};

  // Loop thread only.
  std::unique_ptr<Profile> profile_;
  std::map<std::string, std::weak_ptr<ShellWindow>> windows_;
};

// The web context every shell window shares: the persistent profile, the local
// origin, the web-process extension, and what its web processes hear of the stored
// notification answers.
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

  // Every kind of website data of the profile, and the pages' capture grants.
  // Clears every site's data; `done` runs on the loop thread once the engine has.
  void clear_website_data(std::function<void()> done);
  // Tells the web processes the stored notification answers, by origin.
  void send_notification_decisions(const std::map<std::string, bool>& by_origin);

 private:
  Profile() = default;
  WebKitWebContext* context_ = nullptr;
  WebKitWebsiteDataManager* data_ = nullptr;
  std::weak_ptr<AppCore> core_;
  std::map<WebKitWebView*, guint64> outside_pages_;

  GVariant* outside_page_ids() const;
  void broadcast_outside_pages();
  static void on_initialize_extensions(WebKitWebContext* context, gpointer self);
};

// Saves the downloads of the context's web views in the user's download folder and
// tells the user where each went (downloads.cpp).
void watch_downloads(WebKitWebContext* context, const AppHandle& app);

// Loop thread, as the loop ends: running downloads stop and their folders go.
void end_downloads();

// Loop thread: a window of its own, outside the shell, for a page's new-window request.
GtkWidget* create_popup_view(WebKitWebView* opener, Profile& profile);

// Where a view's downloads and new windows come from (page_starts.cpp). A view of a
// shell window, or of a window its pages opened (`shell_view` false), remembers whose
// pages it shows and its last navigations.
void watch_page_starts(WebKitWebView* view, std::weak_ptr<AppCore> core, std::string label, bool shell_view);
// A shell window's main frame has a document of this origin.
void set_page_origin(WebKitWebView* view, const std::string& origin);
// The application and the start of a request of the view; `user_gesture` none: as its
// navigation said. None for a view of no shell window.
std::optional<std::pair<AppHandle, PageStart>> page_start_of(WebKitWebView* view, WebKitURIRequest* request,
                                                             std::optional<bool> user_gesture);
// The view of a window a page asked for ("create"), when the engine's rules let it
// open; null: refused.
GtkWidget* open_page_window(WebKitWebView* opener, WebKitNavigationAction* action, Profile& profile);

Result<std::shared_ptr<ShellWindow>> create_shell_window(GtkBackend& backend, Profile& profile, const AppHandle& app,
                                                         WindowBuilder builder);

// Puts `view` into an overlay for `window` with what a browser gives pages: the reload,
// history and print keys, the error page with Retry (also when the network comes back)
// and a loading bar. Answers the overlay, for the window's content.
GtkWidget* attach_browsing(GtkWindow* window, WebKitWebView* view);

// The application's icon on a window (null: the default of every window without one of
// its own, such as pop-ups and dialogs): by name, or the pictures at their sizes.
void set_app_icon(GtkWindow* window, const AppIcon& icon);

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(GtkBackend& backend, Profile& profile, std::weak_ptr<AppCore> core, WindowBuilder builder);
  ~ShellWindow() override;

  const std::string& label() const override { return builder_.entry.label; }
  Status show() override;
  Status focus() override;
  Status eval_script(std::string script) override;
  Status eval_bridge_script(const DocumentRef& document, std::string script) override;
  Status navigate(const Url& url) override;
  Status close() override;

  // Loop thread.
  Status build();
  GtkWindow* native_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 protected:
  Status clear_website_data() override;

 private:
  Status request(std::function<void(ShellWindow&)> fn);
  void add_scripts(WebKitUserContentManager* ucm, const AppHandle& app, const Url& start);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer delivery);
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
  // While the engine clears the site data, what the window is asked to do next (the
  // home page after a reset) waits, in order: a page loaded meanwhile would still be
  // sent the cookies being cleared.
  bool clearing_ = false;
  std::vector<std::function<void(ShellWindow&)>> held_;
  void run_or_hold(std::function<void(ShellWindow&)> fn);
  void release_held();
};

}  // namespace shell::gtk
