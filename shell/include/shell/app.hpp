#pragma once
// The application handle: managed state, events, windows, tray, plugins, the run time, and the
// platform services a backend provides.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/app_icon.hpp"
#include "shell/context.hpp"
#include "shell/event.hpp"
#include "shell/file_dialog.hpp"
#include "shell/json.hpp"
#include "shell/page_call.hpp"
#include "shell/result.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace shell {

class AppCore;
class Backend;
class Plugin;
class Runtime;
class SitePermissions;
struct Notification;

using SetupHook = std::function<Status(const AppHandle&)>;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  bool valid() const { return core_ != nullptr; }
  const std::shared_ptr<AppCore>& core() const { return core_; }

  const AppContext& context() const;
  const AppConfig& config() const;
  // The application's icon, chosen once when the application is built.
  const AppIcon& app_icon() const;
  // config_to_json(config()), derived once when the application is built.
  const Result<Json>& config_json() const;

  // Managed state by type.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
  }

  // Events to native listeners (on the emitting thread) and to pages that listened.
  Status emit_event(std::string_view name, std::string payload_json) const;
  Status emit_event(std::string_view name, const Json& payload) const;
  Result<EventId> listen_event(std::string name, EventHandler handler) const;
  // An event for one page listener (a callback id of the bridge) of a window's document.
  void emit_to_listener(std::string window_label, DocumentRef document, std::uint64_t handler_id, Event event) const;
  void unlisten_event(EventId id) const;

  std::shared_ptr<Window> get_window_by_label(std::string_view label) const;
  Result<std::shared_ptr<Window>> build_window(WindowBuilder builder) const;
  Result<std::shared_ptr<TrayIcon>> build_tray_icon(TrayBuilder builder) const;
  void dispatch_menu_event(const MenuEvent& event) const;

  Plugin* plugin(std::string_view name) const;
  std::vector<std::string> plugin_names() const;  // in initialization order
  Runtime& runtime() const;

  // Blocks the calling thread (never the event loop's) until the user answers.
  Result<std::optional<FilePick>> pick_file(const FileDialogOptions& options) const;
  Status show_notification(const Notification& notification) const;
  Status open_url(std::string_view url) const;
  Result<std::filesystem::path> local_data_dir() const;

  // Ends the event loop with `code`; from another thread the request is posted.
  void exit_app(int code) const;
  // Re-executes the program with its arguments; does not return.
  [[noreturn]] void restart_app() const;
  // What must happen before the process goes, however it goes: the end of the event
  // loop, a restart, or an installer taking over. Each hook runs once, in the order
  // added; a hook added after the clean-up never runs.
  void on_exit(std::function<void()> hook) const;
  void cleanup_before_exit() const;
  // Starts the program file again in place of this process; returns only when that
  // failed, with the reason, so the caller can put things back and try once more.
  Status try_restart_app() const;
  // The program file the process was started from (what a restart executes).
  std::string program_path() const;

  bool on_main_thread() const;
  void post_main(std::function<void()> fn) const;
  const std::string& invoke_key() const;
  const std::vector<std::string>& args() const;  // argv, the program first
  Backend& backend() const;
  // The user's answers to the sites' permission questions.
  SitePermissions& site_permissions() const;

  // The gate: every page call passes here.
  void handle_page_message(PageMessage message) const;

  // Runs the event loop and calls the set-up hook on it once it is ready; answers the
  // exit code. A failing set-up hook ends the loop with code 101 after its message.
  Result<int> run_app() const;

 private:
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace shell
