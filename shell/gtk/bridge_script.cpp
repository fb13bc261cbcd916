// The page side of the bridge: wraps the native call function that the web-process
// extension put on the window into window.__LUMORIA_BRIDGE__.
#include <string>

#include "backend_impl.hpp"
#include "shell/bridge.hpp"
#include "shell/json.hpp"
#include "webext/protocol.hpp"

namespace shell::gtk {

namespace {

// The bridge's own, non-enumerable property for event delivery. A plain name, not a
// registered symbol: the delivery script runs among the page's scripts, and a page can
// replace Symbol.for (and answer any name from Object.prototype), but not an own property
// of the frozen bridge.
constexpr const char* kDispatchKey = "lumoria.bridge.dispatch";

constexpr const char* kBridgeTemplate = R"JS((function () {
  "use strict";
  var NATIVE = @NATIVE@;
  var native = window[NATIVE];
  if (typeof native === "function") {
    // Only the bridge calls it; the page never sees the raw function.
    delete window[NATIVE];
  }
  // document.open() runs document-start scripts again in the same global.
  if (Object.prototype.hasOwnProperty.call(window, @BRIDGE@) || typeof native !== "function") {
    return;
  }
  var KEY = @KEY@;
  var DISPATCH = @DISPATCH@;
  var Uint8ArrayCtor = Uint8Array;
  var ArrayBufferCtor = ArrayBuffer;
  var Uint32ArrayCtor = Uint32Array;
  var getRandomValues = crypto.getRandomValues.bind(crypto);
  var parse = JSON.parse;
  // Callbacks by id; a null-prototype record is untouched by changes to built-ins.
  var callbacks = Object.create(null);

  function randomId() {
    var id;
    do {
      id = getRandomValues(new Uint32ArrayCtor(1))[0];
    } while (id === 0 || callbacks[id] !== undefined);
    return id;
  }

  function transformCallback(callback, once) {
    var id = randomId();
    callbacks[id] = { fn: callback, once: !!once };
    return id;
  }

  function dispatch(id, message) {
    var entry = callbacks[id];
    if (entry === undefined) {
      return;
    }
    if (entry.once) {
      delete callbacks[id];
    }
    if (typeof entry.fn === "function") {
      entry.fn(message);
    }
  }

  // A run of events as one JSON text, [[id, name, payload], ...], read with the JSON.parse
  // the document started with: a page's own never sees it, nor can it lose the run.
  function dispatchRun(text) {
    var list = parse(text);
    for (var i = 0; i < list.length; i++) {
      var e = list[i];
      try {
        dispatch(e[0], { event: e[1], id: e[0], payload: e[2] });
      } catch (x) {}
    }
  }

  function invoke(command, args) {
    if (args === undefined) {
      args = {};
    } else if (args instanceof ArrayBufferCtor) {
      args = new Uint8ArrayCtor(args);
    }
    return native(command, args, KEY);
  }

  var bridge = {};
  Object.defineProperty(bridge, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(bridge, "transformCallback", { value: transformCallback, enumerable: true });
  Object.defineProperty(bridge, DISPATCH, { value: dispatchRun });
  Object.freeze(bridge);
  Object.defineProperty(window, @BRIDGE@, { value: bridge });
})();
)JS";

void replace_all(std::string& text, const std::string& token, const std::string& value) {
  for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size()))
    text.replace(pos, token.size(), value);
}

std::string js_string(std::string_view s) { return to_json_text(Json(std::string(s))); }

}  // namespace

std::string bridge_script(const std::string& invoke_key) {
  std::string script = kBridgeTemplate;
  replace_all(script, "@NATIVE@", js_string(ipc::kNativeName));
  replace_all(script, "@BRIDGE@", js_string(kBridgeObject));
  replace_all(script, "@KEY@", js_string(invoke_key));
  replace_all(script, "@DISPATCH@", js_string(kDispatchKey));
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

}  // namespace shell::gtk
