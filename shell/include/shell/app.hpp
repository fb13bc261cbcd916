#pragma once
// The application: builder, plugins, managed state, events, windows, tray, the page
// bridge's calls, and the platform services a backend provides.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "shell/context.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"
#include "shell/url.hpp"

namespace shell {

class AppCore;
class AppHandle;
class Backend;
class Plugin;
class SitePermissions;
struct Admission;

// ---------------------------------------------------------------- events

struct Event {
  std::string name;
  std::string payload;  // JSON text
};
using EventHandler = std::function<void(const Event&)>;
using EventId = std::uint64_t;

// Letters, digits, '-', '/', ':' and '_' only, and not empty.
bool is_valid_event_name(std::string_view name);

// ---------------------------------------------------------------- windows

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Each request answers whether it was handed to the window. Made on the event-loop
  // thread, a request is carried out at once; from elsewhere it is posted in order.
  virtual Status show() = 0;
  virtual Status focus() = 0;
  virtual Status eval_script(std::string script) = 0;  // main frame
  // A script of the engine's own for the page bridge (a run of events), in the main
  // frame; the same as eval_script unless a backend keeps the two apart.
  virtual Status eval_bridge_script(std::string script) { return eval_script(std::move(script)); }
  virtual Status navigate(const Url& url) = 0;
  virtual Status close() = 0;
  // Every kind of website data of the profile, and the user's answers to the sites'
  // permission questions.
  Status clear_browsing_data();

 protected:
  // The engine's own website data.
  virtual Status clear_website_data() = 0;

 private:
  friend class AppHandle;
  std::weak_ptr<AppCore> core_;  // set when the application takes the window
};

struct WindowFeatures {
  std::optional<double> width, height;
};

enum class NewWindowResponse { Allow, Deny };

struct WindowBuilder {
  WindowEntry entry;
  std::optional<std::string> user_agent;
  std::vector<std::string> init_scripts;  // document start, top frame, after the shell's own scripts
  std::function<bool(const std::string& url)> on_navigation;
  std::function<NewWindowResponse(const std::string& url, const WindowFeatures&)> on_new_window;
  std::optional<Image> icon;
  // False for a start page that only sends the window on: the page scripts are for the
  // pages it leads to, and its document is on the way of every start. The engine names
  // the page by its path: every document there goes without them, whatever its query.
  bool scripts_on_start_page = true;
  // Hosts the window's first pages come from: their names are looked up while the web
  // process starts.
  std::vector<std::string> prefetch_hosts;
};

// A builder carrying every setting of a configured window entry; the window icon is the
// context's default one.
Result<WindowBuilder> window_builder_from_config(const AppHandle& app, const WindowEntry& entry);

// ---------------------------------------------------------------- tray and menus

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct MenuEvent {
  std::string id;
};
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;

struct TrayBuilder {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<Image> icon;  // none: the context's default window icon
  std::optional<Menu> menu;
  MenuEventHandler on_menu_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
};

// ---------------------------------------------------------------- dialogs, notifications

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

// What a file dialog answers: a local path or a URL.
using FilePick = std::variant<std::filesystem::path, std::string>;

struct Notification {
  std::string title;
  std::string body;
  std::uint32_t id = 0;           // the service's id once shown
  std::uint32_t replaces_id = 0;  // an earlier notification this one takes the place of
  std::string app_id;             // the desktop entry it belongs to
  std::optional<Image> icon;
  // On the event-loop thread: the user clicked it; it was closed (dismissed, expired or
  // closed by us). At most one of each per notification.
  std::function<void()> on_click;
  std::function<void()> on_close;
};

// ---------------------------------------------------------------- page calls

// The calling webview as the engine reported it.
struct WebviewInfo {
  std::string label;
  std::string window_label;
};

// Answers a page call exactly once; later answers are dropped.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void resolve(std::string json_text) const;       // success body, JSON text
  void reject(const Json& value) const;            // failure value
  void reject_text(const std::string& text) const { reject(Json(text)); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// A call as the bridge delivers it to the gate.
struct PageMessage {
  std::string command;      // the command key as the page sent it
  std::string invoke_key;
  // The calling document's own URL and serialized security origin ("null" when opaque),
  // from the engine: a call whose two facts name different origins matches no grant.
  std::string page_url;
  std::string document_origin = "null";
  WebviewInfo webview;
  Payload payload;
  // Why the arguments could not be read (nested too deep, not JSON); an admitted call is
  // then answered with the argument failure text instead of reaching its handler.
  std::string payload_fault;
  Responder responder;

  // Reads JSON arguments as a page sent them, with the nesting bound (shell/json.hpp); a
  // text that cannot be read leaves a null payload and its fault.
  void read_json_payload(std::string_view text);
};

// A call as a handler receives it.
struct InvokeCall {
  std::string command;  // the command name (for plugins, the part after '|')
  Payload payload;
  WebviewInfo webview;
  Responder responder;
  // What admitted the call, for scope checks (into the table), and the calling page's
  // origin ("null" when it has none): views into `admission`, which the call keeps alive,
  // so that admitting a call copies nothing of its decision.
  std::span<const CommandGrant* const> grants;
  std::shared_ptr<AppCore> core;
  AppHandle app() const;
  std::string_view origin;
  std::shared_ptr<const Admission> admission;
};

using InvokeHandler = std::function<bool(InvokeCall&)>;
using SetupHook = std::function<Status(const AppHandle&)>;

// ---------------------------------------------------------------- plugins

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs while the application is built, in registration order, before the loop.
  virtual Status initialize(const AppHandle&) { return {}; }
  // Scripts the plugin puts into every page, after the bridge script.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // A page command addressed to this plugin; false when it has no such command.
  virtual bool handle(const std::string& command, InvokeCall& call) {
    (void)command;
    (void)call;
    return false;
  }
  // The main frame of window `window_label` has a new document: what the plugin kept for
  // the documents there before ends.
  virtual void document_committed(std::string_view window_label) { (void)window_label; }
};

// ---------------------------------------------------------------- the application

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  bool valid() const { return core_ != nullptr; }
  const std::shared_ptr<AppCore>& core() const { return core_; }

  const AppContext& context() const;
  const AppConfig& config() const;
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
  // An event for one page listener (a callback id of the bridge) of a window.
  void emit_to_listener(std::string window_label, std::uint64_t handler_id, Event event) const;
  void unlisten_event(EventId id) const;

  std::shared_ptr<Window> get_window_by_label(std::string_view label) const;
  Result<std::shared_ptr<Window>> build_window(WindowBuilder builder) const;
  Result<std::shared_ptr<TrayIcon>> build_tray_icon(TrayBuilder builder) const;
  void dispatch_menu_event(const MenuEvent& event) const;

  Plugin* plugin(std::string_view name) const;
  std::vector<std::string> plugin_names() const;  // in initialization order
  Runtime& runtime() const;
  void spawn_task(Task<void> task) const;

  // Blocks the calling thread (never the event loop's) until the user answers.
  Result<std::optional<FilePick>> pick_file(const FileDialogOptions& options) const;
  Status show_notification(const Notification& notification) const;
  Status open_url(std::string_view url) const;
  Result<std::filesystem::path> local_data_dir() const;

  // Ends the event loop with `code`; from another thread the request is posted.
  void exit_app(int code) const;
  // Re-executes the program with its arguments; does not return.
  [[noreturn]] void restart_app() const;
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

class Builder {
 public:
  Builder();
  Builder& add_plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  template <class T>
  Builder& manage_state(std::shared_ptr<T> value) {
    return manage_by_type(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& setup(SetupHook hook);
  Builder& args(std::vector<std::string> argv);

  // Builds the application on `backend` and initializes the plugins in registration
  // order. The builder is spent afterwards.
  Result<AppHandle> build(AppContext context, std::shared_ptr<Backend> backend);
  // build, then run_app.
  Result<int> run(AppContext context, std::shared_ptr<Backend> backend);

 private:
  Builder& manage_by_type(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::shared_ptr<Parts> parts_;
};

}  // namespace shell
