// The page bridge, run before the page's own scripts in every frame of a shell window: it
// takes the native call function that the web-process side put on the window and gives
// the page window.__LUMORIA_BRIDGE__ in its place. Not a plugin script: the core fills it
// in (shell/src/bridge_script.cpp), each __LUMORIA_*_NAME__ / _KEY__ token below becoming
// a JSON string, and injects it itself.
(function () {
  "use strict";
  var NATIVE = __LUMORIA_NATIVE_NAME__;
  var native = window[NATIVE];
  if (typeof native === "function") {
    // Only the bridge calls it; the page never sees the raw function.
    delete window[NATIVE];
  }
  // document.open() runs document-start scripts again in the same global.
  if (Object.prototype.hasOwnProperty.call(window, __LUMORIA_BRIDGE_NAME__) || typeof native !== "function") {
    return;
  }
  var KEY = __LUMORIA_INVOKE_KEY__;
  var DISPATCH = __LUMORIA_DISPATCH_KEY__;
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
  Object.defineProperty(window, __LUMORIA_BRIDGE_NAME__, { value: bridge });
})();
