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
  var stringify = JSON.stringify;
  var isArray = Array.isArray;
  var apply = Reflect.apply;
  var sliceString = String.prototype.slice;
  var rejectWith = Promise.reject.bind(Promise);
  // The engine's own name of a typed array, which no page can change ("Uint8Array" for a
  // Uint8Array of any realm, undefined for anything else).
  var typedArrayName = Object.getOwnPropertyDescriptor(
    Object.getPrototypeOf(Uint8ArrayCtor.prototype),
    Symbol.toStringTag
  ).get;
  // The bounds of a call (shell/call_bounds.hpp): a name's and a whole call's, which the
  // web process checks in UTF-8 bytes. A string has at least as many bytes as its length.
  var MAX_NAME = __LUMORIA_MAX_NAME__;
  var MAX_CALL = __LUMORIA_MAX_CALL__;
  var TOO_LARGE = __LUMORIA_TOO_LARGE__;
  var NOT_JSON = "the arguments cannot be serialized as JSON";
  var tooLarge = {};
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

  // The arguments' JSON text, as the engine's JSON.stringify writes it, or tooLarge. On the
  // way it counts no more characters than the text will have (an omitted member none, a
  // key with its quotes and colon, a string with its quotes, anything else one) and stops
  // once the count passes `room`: a call past the bound costs no more than the bound, and
  // a large string no pass at all.
  function argumentsText(args, room) {
    var count = -3; // the root's key, which the text does not have
    function counting(key, value) {
      var kind = typeof value;
      if (isArray(this)) {
        count += kind === "string" ? value.length + 2 : 1;
      } else if (kind !== "undefined" && kind !== "function" && kind !== "symbol") {
        count += key.length + 3 + (kind === "string" ? value.length + 2 : 1);
      }
      if (count > room) {
        throw tooLarge;
      }
      return value;
    }
    var text = stringify(args, counting);
    return text === undefined ? "null" : text;
  }

  function invoke(command, args) {
    if (typeof command === "string" && command.length > MAX_NAME) {
      // No grant names it: the web process refuses it, quoting its start only.
      return native(apply(sliceString, command, [0, MAX_NAME + 1]), "null", KEY);
    }
    if (args === undefined) {
      args = {};
    } else if (args instanceof ArrayBufferCtor) {
      args = new Uint8ArrayCtor(args);
    }
    // Bytes go as they are; the web process checks their size.
    if (apply(typedArrayName, args, []) === "Uint8Array") {
      return native(command, args, KEY);
    }
    var room = MAX_CALL - (typeof command === "string" ? command.length : 0);
    var text;
    try {
      text = argumentsText(args, room);
    } catch (x) {
      return rejectWith(x === tooLarge ? TOO_LARGE : NOT_JSON);
    }
    if (text.length > room) {
      return rejectWith(TOO_LARGE);
    }
    return native(command, text, KEY);
  }

  var bridge = {};
  Object.defineProperty(bridge, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(bridge, "transformCallback", { value: transformCallback, enumerable: true });
  Object.defineProperty(bridge, DISPATCH, { value: dispatchRun });
  Object.freeze(bridge);
  Object.defineProperty(window, __LUMORIA_BRIDGE_NAME__, { value: bridge });
})();
