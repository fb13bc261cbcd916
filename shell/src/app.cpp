/*
 * Builds and drives the application core that every AppHandle shares. Builder collects plugins, an
 * invoke handler, a setup hook, typed states and arguments, and build moves them into a new
 * AppCore with a random invoke key, a runtime and a loop queue. It then initializes the event and
 * webview modules before the added plugins. AppHandle methods read and change that core, holding
 * its mutex around windows, listeners and menu handlers and calling out only after copying what
 * they need. run_app runs the backend's loop with the setup hook, then the exit hooks.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.hpp"
#include "shell/platform.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"

namespace shell {

// ---------------------------------------------------------------- events

bool is_valid_event_name(std::string_view name) {
  // The empty name is refused first. Example: "app:ready" and "user/saved_1" pass, while "a b"
  // fails at the space and "é" fails at its first byte.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------- responder

struct Responder::State {
  Sink sink;
  BytesSink bytes_sink;
  // Shared by every copy of a Responder, so only the first resolve, resolve_bytes or reject among
  // all copies and threads reaches a sink.
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink, BytesSink bytes_sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->bytes_sink = std::move(bytes_sink);
}

void Responder::resolve(std::string json_text) const {
  // exchange sets the flag and returns its old value, so a second answer is dropped. A Responder
  // without state never answers.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(true, std::move(json_text));
}

void Responder::resolve_bytes(BytesAnswer answer) const {
  if (!state_ || state_->answered.exchange(true)) return;
  // Raw bytes go out only when a byte sink exists, the bytes are sealed and plain_texts holds.
  // Otherwise the answer is turned into JSON text for the ordinary sink.
  if (state_->bytes_sink && answer.bytes.sealed() && answer.plain_texts()) {
    state_->bytes_sink(std::move(answer));
    return;
  }
  if (!state_->sink) return;
  auto text = bytes_answer_json(answer);
  if (text) {
    state_->sink(true, std::move(*text));
  } else {
    // A failed conversion still uses up the answer: the page gets a rejection whose value is the
    // conversion's error as a JSON string.
    state_->sink(false, to_json_text(Json(text.error())));
  }
}

void Responder::reject(const Json& value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(false, to_json_text(value));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

AppHandle InvokeCall::app() const { return AppHandle(core); }

// ---------------------------------------------------------------- core

AppCore::~AppCore() {
  // The last handle may go away inside a task: a pool cannot join its own thread, so
  // it is stopped and left to the process's end.
  if (runtime && runtime->in_own_thread()) {
    // release drops ownership, so the unique_ptr's destructor never destroys the stopped runtime
    // on its own thread.
    runtime->stop();
    (void)runtime.release();
  }
}

Status Window::clear_browsing_data() {
  // If clearing the website data fails, that error is returned before site permissions are
  // touched.
  if (auto s = clear_website_data(); !s) return s;
  // The clearing's own failure is not the caller's: the page is sent home all the same.
  if (auto core = core_.lock())
    if (auto cleared = AppHandle(core).site_permissions().clear(); !cleared) write_to_stderr(cleared.error() + "\n");
  return {};
}

// ---------------------------------------------------------------- handle

const AppContext& AppHandle::context() const { return core_->context; }
const AppConfig& AppHandle::config() const { return core_->context.config; }
const AppIcon& AppHandle::app_icon() const { return core_->icon; }
const Result<Json>& AppHandle::config_json() const { return core_->config_json; }

// Keyed by the type given to Builder::manage_by_type. A type never registered yields nullptr.
std::shared_ptr<void> AppHandle::state_by_type(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Status AppHandle::emit_event(std::string_view name, const Json& payload) const {
  return emit_event(name, to_json_text(payload));
}

Status AppHandle::emit_event(std::string_view name, std::string payload_json) const {
  if (!is_valid_event_name(name)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  Event event{std::string(name), std::move(payload_json)};
  // Handlers and keys are copied under the lock and called after it is released, so a handler may
  // listen, unlisten or emit without deadlocking on the core mutex.
  std::vector<EventHandler> natives;
  std::vector<AppCore::PageListenerKey> pages;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& [id, l] : core_->native_listeners)
      if (l.event == event.name) natives.push_back(l.handler);
    for (auto& [key, name] : core_->page_listeners)
      if (name == event.name) pages.push_back(key);
  }
  for (auto& h : natives) h(event);
  // Page listeners are not called here. Each gets a PageEvent queued on the loop, which later
  // evaluates a dispatch script in the listening document.
  for (auto& key : pages) core_->loop->emit(PageEvent{key.window_label, key.handler, event, key.document});
  return {};
}

void AppHandle::emit_to_listener(std::string window_label, DocumentRef document, std::uint64_t handler_id,
                                 Event event) const {
  core_->loop->emit(PageEvent{std::move(window_label), handler_id, std::move(event), document});
}

Result<EventId> AppHandle::listen_event(std::string name, EventHandler handler) const {
  if (!is_valid_event_name(name)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  std::lock_guard lock(core_->mutex);
  // Ids come from a counter read and bumped under the lock, so no two listeners share one.
  EventId id = core_->next_event_id++;
  core_->native_listeners.emplace(id, AppCore::NativeListener{std::move(name), std::move(handler)});
  return id;
}

void AppHandle::unlisten_event(EventId id) const {
  std::lock_guard lock(core_->mutex);
  core_->native_listeners.erase(id);
}

std::shared_ptr<Window> AppHandle::get_window_by_label(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> AppHandle::build_window(WindowBuilder builder) const {
  std::string label = builder.entry.label;
  // A label already in use is refused before the backend creates anything.
  if (get_window_by_label(label)) return fail("a webview with label `" + label + "` already exists");
  auto window = core_->backend->create_window(*this, std::move(builder));
  if (!window) return window;
  (*window)->core_ = core_;
  // The window's back-reference to the core is set before the window becomes visible to other
  // threads through this map.
  std::lock_guard lock(core_->mutex);
  core_->windows[label] = *window;
  return window;
}

Result<std::shared_ptr<TrayIcon>> AppHandle::build_tray_icon(TrayBuilder builder) const {
  MenuEventHandler handler = builder.on_menu_event;
  auto tray = core_->backend->create_tray(*this, std::move(builder));
  if (!tray) return tray;
  std::lock_guard lock(core_->mutex);
  // Menu handlers build up across trays, and dispatch_menu_event calls every one for each menu
  // event, whichever tray it came from.
  if (handler) core_->menu_handlers.push_back(std::move(handler));
  core_->trays.push_back(*tray);
  return tray;
}

void AppHandle::dispatch_menu_event(const MenuEvent& event) const {
  std::vector<MenuEventHandler> handlers;
  {
    std::lock_guard lock(core_->mutex);
    // Copied under the lock so handlers run unlocked and may build more trays.
    handlers = core_->menu_handlers;
  }
  for (auto& h : handlers) h(*this, event);
}

// Linear search in registration order (event, webview, then added plugins), so the first plugin
// with a name wins.
Plugin* AppHandle::plugin(std::string_view name) const {
  for (auto& p : core_->plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

std::vector<std::string> AppHandle::plugin_names() const {
  std::vector<std::string> names;
  for (auto& p : core_->plugins) names.emplace_back(p->name());
  return names;
}

Runtime& AppHandle::runtime() const { return *core_->runtime; }

Result<std::optional<FilePick>> AppHandle::pick_file(const FileDialogOptions& options) const {
  // A blocking dialog is refused on the loop thread, which must keep running to drive it.
  if (on_main_thread()) return fail("a file dialog cannot block the event loop");
  return core_->backend->pick_file(options);
}

Status AppHandle::show_notification(const Notification& n) const {
  if (auto id = core_->backend->notify(n); !id) return fail(id.error());
  return {};
}
Status AppHandle::open_url(std::string_view url) const { return core_->backend->open_url(url); }

Result<std::filesystem::path> AppHandle::local_data_dir() const {
  auto base = local_data_home();
  if (!base) return fail(base.error());
  return *base / config().identifier;
}

void AppHandle::exit_app(int code) const {
  // On the loop thread the backend quits at once. From any other thread the quit is posted to the
  // loop with its own copy of the backend pointer.
  if (on_main_thread()) {
    core_->backend->quit(code);
  } else {
    auto backend = core_->backend;
    core_->loop->post([backend, code] { backend->quit(code); });
  }
}

std::string AppHandle::program_path() const {
  // Example: with exe_path empty and args {"app", "-v"} the result is "app". With no args it is
  // empty.
  if (!core_->exe_path.empty()) return core_->exe_path;
  return core_->args.empty() ? std::string() : core_->args.front();
}

void AppHandle::on_exit(std::function<void()> hook) const {
  std::lock_guard lock(core_->exit_mutex);
  // Once cleanup_before_exit has set cleaned_up, new hooks are dropped and never run.
  if (!core_->cleaned_up) core_->exit_hooks.push_back(std::move(hook));
}

void AppHandle::cleanup_before_exit() const {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(core_->exit_mutex);
    core_->cleaned_up = true;
    // Swapping the list out under the lock runs each hook at most once, even if cleanup is called
    // twice. Running them outside the lock lets a hook call on_exit.
    hooks.swap(core_->exit_hooks);
  }
  for (auto& hook : hooks) hook();
}

Status AppHandle::try_restart_app() const {
  const std::string exe = program_path();
  if (exe.empty()) return fail("the program's path is unknown");
  // Exit hooks run before the new program is started.
  cleanup_before_exit();
  return restart_program(exe, core_->args);
}

void AppHandle::restart_app() const {
  auto failed = try_restart_app();
  // With no known path the error follows a colon, otherwise a space. std::_Exit then ends the
  // process with code 1, running neither destructors nor atexit handlers.
  std::fprintf(stderr, "failed to restart%s%s\n", program_path().empty() ? ": " : " ", failed.error().c_str());
  std::_Exit(1);
}

bool AppHandle::on_main_thread() const { return core_->backend->on_loop_thread(); }
void AppHandle::post_main(std::function<void()> fn) const { core_->loop->post(std::move(fn)); }
const std::string& AppHandle::invoke_key() const { return core_->invoke_key; }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }
Backend& AppHandle::backend() const { return *core_->backend; }

SitePermissions& AppHandle::site_permissions() const {
  // Created once on first use, even if several threads ask at the same time. It is backed by the
  // profile file site-permissions.json.
  std::call_once(core_->site_permissions_once, [this] {
    core_->site_permissions =
        std::make_shared<SitePermissions>(*core_->backend, core_->backend->profile_file(*this, "site-permissions.json"));
  });
  return *core_->site_permissions;
}

Result<int> AppHandle::run_app() const {
  AppHandle app = *this;
  auto code = core_->backend->run(app, [app] {
    // Without a setup hook the loop simply runs.
    if (!app.core_->setup) return;
    auto status = app.core_->setup(app);
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", status.error().c_str());
      std::fflush(stderr);
      // A stop on the main thread: the same code as any other abnormal end of the run.
      app.core_->backend->quit(101);
    }
  });
  // Exit hooks run after the backend's loop returns, both after a normal end and after a setup
  // failure.
  cleanup_before_exit();
  return code;
}

// ---------------------------------------------------------------- windows

Result<WindowBuilder> window_builder_from_config(const AppHandle&, const WindowEntry& entry) {
  // The start URL is only checked here, and its error goes into the message. The builder carries
  // the entry itself.
  if (entry.label.empty()) return fail("a window label must not be empty");
  if (auto start = window_start_url(entry); !start) return fail("invalid window URL `" + entry.url + "`: " + start.error());
  WindowBuilder builder;
  builder.entry = entry;
  if (entry.user_agent) builder.user_agent = entry.user_agent;
  return builder;
}

// ---------------------------------------------------------------- builder

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  SetupHook setup;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::string> args;
};

Builder::Builder() : parts_(std::make_shared<Parts>()) {}

Builder& Builder::add_plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  parts_->args = std::move(argv);
  return *this;
}
Builder& Builder::manage_by_type(std::type_index type, std::shared_ptr<void> value) {
  parts_->states.emplace(type, std::move(value));  // the first registration of a type stays
  return *this;
}

namespace {
// Each of 16 random bytes becomes two lowercase hex digits, e.g. 0xa7 gives "a7", for a
// 32-character key. handle_page_message drops any message without this key.
std::string random_key() {
  std::uint8_t bytes[16];
  random_bytes(bytes);
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}
}  // namespace

Result<AppHandle> Builder::build(AppContext context, std::shared_ptr<Backend> backend) {
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->config_json = config_to_json(core->context.config);
  core->backend = std::move(backend);
  core->icon = choose_app_icon(core->context, *core->backend);
  core->invoke_handler = std::move(parts_->invoke_handler);
  core->setup = std::move(parts_->setup);
  core->states = std::move(parts_->states);
  core->args = std::move(parts_->args);
  // When the path is unknown, AppHandle::program_path falls back to the first argument.
  if (auto exe = program_path()) core->exe_path = exe->string();
  core->invoke_key = random_key();
  core->runtime = std::make_unique<Runtime>();
  // Events to pages go as a script into the document that listened (a run is one
  // document's).
  std::weak_ptr<AppCore> weak_core = core;
  // The queue holds only a weak pointer to the core, so it does not keep the core alive. Once the
  // core or the window is gone, a batch is dropped.
  core->loop = std::make_shared<LoopQueue>(*core->backend, [weak_core](const std::string& label,
                                                                     std::span<const PageEvent> events) {
    auto c = weak_core.lock();
    if (!c || events.empty()) return;
    auto window = AppHandle(c).get_window_by_label(label);
    if (window) (void)window->eval_bridge_script(events.front().document, event_dispatch_script(events));
  });
  // Core modules come first, so an added plugin with the same name never replaces them in
  // AppHandle::plugin.
  core->plugins.push_back(make_event_module());
  core->plugins.push_back(make_webview_module());
  for (auto& p : parts_->plugins) core->plugins.push_back(std::move(p));
  parts_->plugins.clear();
  AppHandle app(core);
  // Initialization stops at the first failure, with a message naming the plugin, and the new core
  // is released along with that error.
  for (auto& p : core->plugins) {
    auto status = p->initialize(app);
    if (!status) return fail("failed to initialize plugin `" + std::string(p->name()) + "`: " + status.error());
  }
  return app;
}

Result<int> Builder::run(AppContext context, std::shared_ptr<Backend> backend) {
  auto app = build(std::move(context), std::move(backend));
  if (!app) return fail(app.error());
  return app->run_app();
}

}  // namespace shell
