#pragma once
// What a platform backend provides to the engine: primitives only (the event loop,
// native windows and trays, dialogs, notifications, opening URLs). The rules on top of
// them are the engine's (shell/engine.hpp). The GTK/WebKitGTK backend is the real one;
// tests use the in-process fake.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/prompts.hpp"

namespace shell {

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling thread; calls `ready` on it once the loop runs.
  // Answers the exit code given to quit(), or an error when the loop cannot start.
  virtual Result<int> run(const AppHandle& app, std::function<void()> ready) = 0;
  // Runs `fn` on the loop thread, always later (also when posted from the loop thread),
  // in the order posted.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the loop thread no sooner than `delay` from now.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual bool on_loop_thread() const = 0;
  virtual void quit(int code) = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowBuilder builder) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayBuilder builder) = 0;
  // Whether the desktop's icon theme has an icon of this name installed (loop thread).
  virtual bool has_theme_icon(std::string_view name) const = 0;

  // Called from a non-loop thread; blocks it until the user answers.
  virtual Result<std::optional<FilePick>> pick_file(const FileDialogOptions& options) = 0;
  // Answers the id the notification service gave it.
  virtual Result<std::uint32_t> notify(const Notification& notification) = 0;
  virtual Status close_notification(std::uint32_t id) = 0;

  // A message box over a window; `answer` runs on the loop thread with true for OK/Yes.
  virtual void show_message(MessageDialog dialog, std::function<void(bool)> answer) = 0;
  // One permission question (`request.question`) over the request's window: allowed,
  // refused, or none when dismissed. `answer` runs on the loop thread.
  virtual void ask_permission(SitePermissionRequest request, std::function<void(std::optional<bool>)> answer) = 0;
  // The stored notification answers changed (all of them, by origin): the engine's
  // pages read their origin's from their start.
  virtual void notification_decisions_changed(const std::map<std::string, bool>& by_origin) { (void)by_origin; }
  // Where the profile keeps a file of the client's own (empty: kept in memory only).
  virtual std::filesystem::path profile_file(const AppHandle& app, std::string_view name) = 0;
  virtual Status open_url(std::string_view url) = 0;
};

}  // namespace shell
