#pragma once
// What a platform backend provides to the application core. The GTK/WebKitGTK backend
// is the real one; tests use the in-process fake.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/prompts.hpp"

namespace shell {

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling thread; calls `ready` on it once the loop runs.
  // Answers the exit code given to quit(), or an error when the loop cannot start.
  virtual Result<int> run(const AppHandle& app, std::function<void()> ready) = 0;
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_loop_thread() const = 0;
  virtual void quit(int code) = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowBuilder builder) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayBuilder builder) = 0;

  // Called from a non-loop thread; blocks it until the user answers.
  virtual Result<std::optional<FilePick>> pick_file(const FileDialogOptions& options) = 0;
  // Answers the id the notification service gave it.
  virtual Result<std::uint32_t> notify(const Notification& notification) = 0;
  virtual Status close_notification(std::uint32_t id) = 0;

  // A message box over a window; `answer` runs on the loop thread with true for OK/Yes.
  virtual void show_message(MessageDialog dialog, std::function<void(bool)> answer) = 0;
  // The user's stored decision for a site and a kind ("notifications", "microphone", ...).
  virtual std::optional<bool> site_permission(const std::string& origin, const std::string& kind) = 0;
  // Answers from the stored decision, else asks the user once (one dialog per site and
  // kind however many ask) and stores the answer; none when the dialog was dismissed.
  virtual void ask_site_permission(SitePermissionRequest request, std::function<void(std::optional<bool>)> answer) = 0;
  virtual Status open_url(std::string_view url) = 0;

  // Delivers an event to one page listener registered through the event module.
  virtual void emit_to_page(const std::string& window_label, std::uint64_t handler_id, const Event& event) = 0;
};

// Hooks a backend calls into the application core.
void window_destroyed(const AppHandle& app, std::string_view label);
// The window's main frame committed a new document: the page listeners of the old one end.
void window_document_committed(const AppHandle& app, std::string_view label);
// The scripts plugins put into every page, in plugin order.
std::vector<std::string> plugin_page_scripts(const AppHandle& app);

}  // namespace shell
