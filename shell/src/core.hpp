#pragma once
// The application core's state; private to the shell.
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"
#include "shell/backend.hpp"
#include "shell/gate.hpp"
#include "shell/site_permissions.hpp"
#include "loop_queue.hpp"

namespace shell {

struct PageLimitsState;

class AppCore {
 public:
  ~AppCore();
  AppContext context;
  AppIcon icon;  // chosen from the context once, on the loop thread
  Result<Json> config_json;  // derived once from context.config, which never changes
  std::shared_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;  // core modules first, then registration order
  InvokeHandler invoke_handler;
  SetupHook setup;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::unique_ptr<Runtime> runtime;
  std::string invoke_key;
  std::vector<std::string> args;
  std::string exe_path;
  // Work for the loop and events for pages, in order.
  std::shared_ptr<LoopQueue> loop;
  // Made at first use, where the backend keeps its profile.
  std::once_flag site_permissions_once;
  std::shared_ptr<SitePermissions> site_permissions;
  // What pages started that the user did not ask for (page_limits.cpp); made at first use.
  std::once_flag page_limits_once;
  std::shared_ptr<PageLimitsState> page_limits;

  std::mutex exit_mutex;
  std::vector<std::function<void()>> exit_hooks;
  bool cleaned_up = false;

  std::mutex acl_mutex;  // the shell's lock on the permission table and the gate's memo
  GateMemo gate_memo;

  std::mutex mutex;  // guards everything below
  struct NativeListener {
    std::string event;
    EventHandler handler;
  };
  std::map<EventId, NativeListener> native_listeners;
  // A page listener is its document's: the handler id is that document's own callback
  // number, which another document may use too. Ordered so that a document's listeners
  // are next to one another.
  struct PageListenerKey {
    std::string window_label;
    DocumentRef document;
    std::uint64_t handler = 0;
    auto operator<=>(const PageListenerKey&) const = default;
  };
  std::map<PageListenerKey, std::string> page_listeners;  // to the event's name
  EventId next_event_id = 1;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::vector<MenuEventHandler> menu_handlers;
  std::vector<std::shared_ptr<TrayIcon>> trays;
};

// A window's main frame has a new document: its count of downloads begins anew.
void page_limits_document_committed(AppCore& core, std::string_view label);

// The built-in modules of the shell's core that pages reach as "plugin:<module>|...".
std::unique_ptr<Plugin> make_event_module();
std::unique_ptr<Plugin> make_webview_module();

}  // namespace shell
