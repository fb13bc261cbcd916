// Fills in the page bridge (shell/scripts/bridge.js) and writes the calls that hand it
// events.
#include "shell/bridge_script.hpp"

#include <string_view>

#include "shell/bridge.hpp"
#include "shell/call_bounds.hpp"
#include "shell/json.hpp"
#include "shell/text.hpp"

extern const unsigned char shell_bridge_js[];
extern const std::size_t shell_bridge_js_size;

namespace shell {

namespace {

// The bridge's own, non-enumerable property for event delivery. A plain name, not a
// registered symbol: the delivery script runs among the page's scripts, and a page can
// replace Symbol.for (and answer any name from Object.prototype), but not an own property
// of the frozen bridge.
constexpr std::string_view kDispatchKey = "lumoria.bridge.dispatch";

std::string js_string(std::string_view s) { return to_json_text(Json(std::string(s))); }

}  // namespace

std::string bridge_script(const std::string& invoke_key) {
  std::string script(reinterpret_cast<const char*>(shell_bridge_js), shell_bridge_js_size);
  replace_all(script, "__LUMORIA_NATIVE_NAME__", js_string(kNativeCallName));
  replace_all(script, "__LUMORIA_BRIDGE_NAME__", js_string(kBridgeObject));
  replace_all(script, "__LUMORIA_INVOKE_KEY__", js_string(invoke_key));
  replace_all(script, "__LUMORIA_DISPATCH_KEY__", js_string(kDispatchKey));
  replace_all(script, "__LUMORIA_MAX_NAME__", std::to_string(kMaxCommandName));
  replace_all(script, "__LUMORIA_MAX_CALL__", std::to_string(kMaxCallBytes));
  replace_all(script, "__LUMORIA_TOO_LARGE__", js_string(kCallTooLarge));
  return script;
}

std::string event_dispatch_script(std::span<const PageEvent> events) {
  // Each payload reaches the page as the text that was emitted, its keys in their order,
  // read by JSON.parse: only a JSON text is handed over, and it is read as data, never
  // run as script. The run goes as one JSON text, [[id, name, payload], ...], that the
  // bridge reads in one pass: a script call per event would be compiled for every run,
  // some thousands a second during a download.
  std::string list = "[";
  for (const PageEvent& e : events) {
    const bool is_json = Json::accept(e.event.payload);
    // The JSON library reads past a leading byte order mark, JSON.parse throws on it: such
    // an event never reached a listener, and must not spoil the run.
    if (is_json && e.event.payload.starts_with("\xEF\xBB\xBF")) continue;
    if (list.size() > 1) list += ',';
    list += '[';
    list += std::to_string(e.handler_id);
    list += ',';
    list += js_string(e.event.name);
    list += ',';
    list += is_json ? std::string_view(e.event.payload) : std::string_view("null");
    list += ']';
  }
  list += ']';
  return "(function(){var b=window[" + js_string(kBridgeObject) + "];var d=b&&b[" + js_string(kDispatchKey) +
         "];if(typeof d===\"function\")d(" + js_string(list) + ");})();";
}

}  // namespace shell
