// The page bridge (shell/scripts/bridge.js): what a page can reach of the native call
// function, calls, callbacks by id and runs of events.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { rawSource } from "./fake_page.mjs";

const BRIDGE_PATH = fileURLToPath(new URL("../../shell/scripts/bridge.js", import.meta.url));
const NATIVE = "__lumoria_shell_ipc__";
const BRIDGE = "__LUMORIA_BRIDGE__";
const DISPATCH = "lumoria.bridge.dispatch";
const KEY = "invoke-key-6f1c";
// The bounds the core fills in (shell/call_bounds.hpp), the call's smaller here so that
// walking past it is quick; the text as the core writes it.
const MAX_NAME = 256;
const MAX_CALL = 64 << 10;
const TOO_LARGE = "call too large: a page call may have 4 MiB at most";
const NOT_JSON = "the arguments cannot be serialized as JSON";

// What the core does before injecting: each token becomes a JSON string literal.
function bridgeSource() {
  const values = {
    __LUMORIA_NATIVE_NAME__: NATIVE,
    __LUMORIA_BRIDGE_NAME__: BRIDGE,
    __LUMORIA_INVOKE_KEY__: KEY,
    __LUMORIA_DISPATCH_KEY__: DISPATCH,
    __LUMORIA_MAX_NAME__: MAX_NAME,
    __LUMORIA_MAX_CALL__: MAX_CALL,
    __LUMORIA_TOO_LARGE__: TOO_LARGE,
  };
  let text = rawSource(BRIDGE_PATH);
  for (const [token, value] of Object.entries(values)) text = text.split(token).join(JSON.stringify(value));
  return text;
}

// The native function as the web process puts it on a window: configurable, neither
// writable nor enumerable.
function putNative(win, fn) {
  Object.defineProperty(win, NATIVE, { value: fn, configurable: true });
}

function recordingNative(calls) {
  const answer = Promise.resolve("native-answer");
  const fn = function (...args) {
    calls.push(args);
    return answer;
  };
  fn.answer = answer;
  return fn;
}

// A fresh page global. `native`: true for the recording native function, null for none,
// else the value the window holds under its name. `random`: the values crypto.getRandomValues hands out, in order
// (then counting up from 1000).
function makePage({ native = true, random = [] } = {}) {
  const calls = [];
  const win = {};
  win.window = win;
  let next = 1000;
  win.crypto = {
    getRandomValues(array) {
      array[0] = random.length ? random.shift() : next++;
      return array;
    },
  };
  const nativeFn = recordingNative(calls);
  if (native === true) putNative(win, nativeFn);
  else if (native !== null) putNative(win, native);
  const context = vm.createContext(win);
  const run = (code, filename = "page.js") => vm.runInContext(code, context, { filename });
  return {
    win,
    calls,
    nativeFn,
    run,
    install: () => run(bridgeSource(), "bridge.js"),
    get bridge() {
      return win[BRIDGE];
    },
    // Hands the bridge a run as the core's delivery script does: one JSON text.
    deliver(list) {
      win[BRIDGE][DISPATCH](JSON.stringify(list));
    },
  };
}

// A listener that records what it heard in `heard`, as [name, message].
function listener(heard, name, behaviour) {
  return (message) => {
    heard.push([name, message]);
    if (behaviour === "throws") throw new Error("listener " + name);
  };
}

describe("installing", () => {
  test("the native function becomes the bridge; without one nothing changes", () => {
    const own = { page: "value" };
    for (const c of [
      { name: "the native function", native: true, bridge: true },
      { name: "no native function (a page outside the shell)", native: null, bridge: false },
      { name: "a value that is not a function", native: own, bridge: false },
    ]) {
      const page = makePage({ native: c.native });
      const before = Reflect.ownKeys(page.win);
      const nativeBefore = Object.getOwnPropertyDescriptor(page.win, NATIVE);
      page.install();
      if (!c.bridge) {
        assert.deepEqual(Reflect.ownKeys(page.win), before, c.name);
        assert.deepEqual(Object.getOwnPropertyDescriptor(page.win, NATIVE), nativeBefore, c.name);
        continue;
      }
      // The page sees the bridge and nothing else new; the raw function is gone.
      assert.deepEqual(Reflect.ownKeys(page.win), [...before.filter((k) => k !== NATIVE), BRIDGE], c.name);
      assert.equal(NATIVE in page.win, false);
      assert.deepEqual(Object.getOwnPropertyDescriptor(page.win, BRIDGE), {
        value: page.bridge,
        writable: false,
        enumerable: false,
        configurable: false,
      });
      assert.ok(Object.isFrozen(page.bridge));
      assert.deepEqual(Object.keys(page.bridge), ["invoke", "transformCallback"]);
      assert.deepEqual(Reflect.ownKeys(page.bridge), ["invoke", "transformCallback", DISPATCH]);
      for (const k of Reflect.ownKeys(page.bridge)) assert.notEqual(page.bridge[k], page.nativeFn, String(k));
    }
  });

  test("a second run in the same global (document.open) does nothing, also after the page replaced built-ins", () => {
    const hostile = `
      Object.prototype.hasOwnProperty = function () { return false; };
      Object.defineProperty = function (o) { return o; };
      Object.freeze = function (o) { return o; };
      Object.create = function () { return {}; };
      JSON.parse = function () { throw new Error("page's parse"); };
      Symbol.for = function () { return Symbol("forged"); };
      crypto.getRandomValues = function (a) { a[0] = 1; return a; };
    `;
    for (const replaced of [false, true]) {
      const page = makePage();
      page.install();
      const bridge = page.bridge;
      const heard = [];
      const id = bridge.transformCallback(listener(heard, "first"));
      if (replaced) page.run(hostile);
      // The web process gives the re-run document a native function again.
      const again = [];
      putNative(page.win, recordingNative(again));
      page.install();
      const what = replaced ? "after the page replaced built-ins" : "plain re-run";
      assert.equal(page.bridge, bridge, what);
      assert.equal(NATIVE in page.win, false, what);
      bridge.invoke("cmd");
      assert.equal(page.calls.length, 1, what);
      assert.deepEqual(again, [], what);
      page.deliver([[id, "e", 1]]);
      assert.equal(heard.length, 1, what);
    }
  });
});

describe("invoke", () => {
  test("hands the native function the command, the arguments' JSON text or bytes, and the key, and answers its answer", () => {
    const page = makePage();
    page.install();
    const { Uint8Array: PageUint8Array, ArrayBuffer: PageArrayBuffer } = page.run("({ Uint8Array, ArrayBuffer })");
    const buffer = new PageArrayBuffer(3);
    const bytes = new PageUint8Array([1, 2]);
    const foreignBytes = new Uint8Array([3]); // of another realm: still bytes
    const withJson = page.run(`({ a: [1, undefined, function () {}], b: undefined, c: { toJSON() { return "c"; } }, "\u00e9": "\u2028" })`);
    for (const [name, args, check] of [
      ["no arguments: an empty object", undefined, (a) => assert.equal(a, "{}")],
      ["an object as JSON.stringify writes it", withJson, (a) => assert.equal(a, '{"a":[1,null,null],"c":"c","\u00e9":"\u2028"}')],
      ["an ArrayBuffer as bytes over it", buffer, (a) => {
        assert.ok(a instanceof PageUint8Array);
        assert.equal(a.buffer, buffer);
      }],
      ["bytes as they are", bytes, (a) => assert.equal(a, bytes)],
      ["bytes of another realm as they are", foreignBytes, (a) => assert.equal(a, foreignBytes)],
      ["other typed arrays as JSON", new Int8Array([5]), (a) => assert.equal(a, '{"0":5}')],
      ["null", null, (a) => assert.equal(a, "null")],
      ["a string", "text", (a) => assert.equal(a, '"text"')],
      ["a value JSON leaves out", () => {}, (a) => assert.equal(a, "null")],
    ]) {
      page.calls.length = 0;
      const answer = args === undefined ? page.bridge.invoke("plugin:x|cmd") : page.bridge.invoke("plugin:x|cmd", args);
      assert.equal(answer, page.nativeFn.answer, name);
      assert.equal(page.calls.length, 1, name);
      const [command, sent, key, ...rest] = page.calls[0];
      assert.equal(command, "plugin:x|cmd", name);
      assert.equal(key, KEY, name);
      assert.deepEqual(rest, [], name);
      check(sent);
    }
  });

  test("a call past its bounds is stopped before the native function, and one within them is not", async () => {
    const page = makePage();
    page.install();
    const name = "plugin:x|cmd";
    const room = MAX_CALL - name.length;
    let visited = false;
    const late = { toJSON() { visited = true; return 1; } };
    // A JSON text of exactly `n` characters: a string with its two quotes.
    const textOf = (n) => "x".repeat(n - 2);
    const cases = [
      { what: "a text at the bound", args: textOf(room), sent: true },
      { what: "a text one past it", args: textOf(room + 1), sent: false },
      { what: "a large string, before anything after it is read", args: { big: "y".repeat(MAX_CALL), late }, sent: false },
      { what: "many members", args: Object.fromEntries(Array.from({ length: MAX_CALL / 8 }, (_, i) => ["k" + i, 0])), sent: false },
      { what: "many small items, the text longer than the count", args: new Array(MAX_CALL / 2).fill(0), sent: false },
      { what: "characters the text escapes", args: "\u0001".repeat(MAX_CALL / 4), sent: false },
    ];
    for (const c of cases) {
      page.calls.length = 0;
      const answer = page.bridge.invoke(name, c.args);
      assert.equal(page.calls.length, c.sent ? 1 : 0, c.what);
      if (c.sent) {
        assert.equal(page.calls[0][1].length, room, c.what);
        continue;
      }
      await assert.rejects(answer, (e) => e === TOO_LARGE, c.what);
    }
    assert.equal(visited, false, "the count stopped at the large string");

    // Bytes of any size go to the web process, which knows their size without a pass.
    page.calls.length = 0;
    const bytes = new Uint8Array(MAX_CALL + 1);
    page.bridge.invoke(name, bytes);
    assert.equal(page.calls[0][1], bytes);
  });

  test("a name past its bound reaches the native function cut just past it, with no arguments read", () => {
    const page = makePage();
    page.install();
    let read = false;
    const args = { toJSON() { read = true; return {}; } };
    for (const [what, command, sent] of [
      ["at the bound", "n".repeat(MAX_NAME), "n".repeat(MAX_NAME)],
      ["one past", "n".repeat(MAX_NAME + 1), "n".repeat(MAX_NAME + 1)],
      ["16 MiB", "m".repeat(16 << 20), "m".repeat(MAX_NAME + 1)],
    ]) {
      page.calls.length = 0;
      read = false;
      page.bridge.invoke(command, args);
      assert.equal(page.calls.length, 1, what);
      assert.equal(page.calls[0][0], sent, what);
      assert.equal(page.calls[0][1], command === sent && command.length <= MAX_NAME ? "{}" : "null", what);
      assert.equal(read, command.length <= MAX_NAME, what);
    }
  });

  test("arguments JSON cannot write reject the call without it reaching the native function", async () => {
    const page = makePage();
    page.install();
    const cyclic = {};
    cyclic.self = cyclic;
    for (const [what, args] of [
      ["a cycle", cyclic],
      ["a BigInt", { n: 1n }],
      ["a throwing toJSON", { toJSON() { throw new Error("page's own"); } }],
      ["a throwing getter", Object.defineProperty({}, "g", { enumerable: true, get() { throw new Error("x"); } })],
    ]) {
      page.calls.length = 0;
      await assert.rejects(page.bridge.invoke("cmd", args), (e) => e === NOT_JSON, what);
      assert.equal(page.calls.length, 0, what);
    }
  });
});

describe("callbacks and events", () => {
  test("ids are random, never 0 and never one that is in use; a once callback frees its id", () => {
    const page = makePage({ random: [0, 7, 7, 9, 7] });
    page.install();
    const heard = [];
    const a = page.bridge.transformCallback(listener(heard, "a"), true);
    const b = page.bridge.transformCallback(listener(heard, "b"));
    assert.deepEqual([a, b], [7, 9]);
    page.deliver([[7, "e", null]]);
    assert.equal(page.bridge.transformCallback(listener(heard, "c")), 7);
  });

  test("a run reaches each listener by id, in order, once callbacks only once, past a throwing listener", () => {
    const page = makePage();
    page.install();
    const heard = [];
    const keep = page.bridge.transformCallback(listener(heard, "keep"));
    const once = page.bridge.transformCallback(listener(heard, "once"), true);
    const throws = page.bridge.transformCallback(listener(heard, "throws", "throws"));
    const notAFunction = page.bridge.transformCallback("not a function");
    const payloads = [1, { z: 1, a: [true, null] }, "text \u2028 </script>", null, { __proto__: { polluted: true } }];
    page.deliver([
      [keep, "e0", payloads[0]],
      [once, "e1", payloads[1]],
      [throws, "e2", payloads[2]],
      [notAFunction, "e3", 0],
      [424242, "unknown id", 0],
      [once, "e4", "a once callback heard again"],
      [keep, "e5", payloads[3]],
      [throws, "e6", 0],
    ]);
    page.deliver([[keep, "e7", JSON.parse('{"__proto__":{"polluted":true}}')]]);
    assert.deepEqual(
      heard.map(([who, m]) => [who, m.event, m.id]),
      [
        ["keep", "e0", keep],
        ["once", "e1", once],
        ["throws", "e2", throws],
        ["keep", "e5", keep],
        ["throws", "e6", throws],
        ["keep", "e7", keep],
      ]
    );
    assert.deepEqual(Object.keys(heard[0][1]), ["event", "id", "payload"]);
    assert.deepEqual(structuredClone(heard[1][1].payload), payloads[1]);
    assert.deepEqual(Object.keys(heard[1][1].payload), ["z", "a"]);
    assert.equal(heard[2][1].payload, payloads[2]);
    // A "__proto__" key is the payload's own data, not its prototype.
    assert.deepEqual(Object.keys(heard[5][1].payload), ["__proto__"]);
    assert.equal(page.run("({}).polluted"), undefined);
  });

  test("what the page replaces after the bridge is in place does not change calls, callbacks or runs", async () => {
    const page = makePage();
    page.install();
    const { Uint8Array: PageUint8Array, ArrayBuffer: PageArrayBuffer } = page.run("({ Uint8Array, ArrayBuffer })");
    page.win.heard = [];
    page.run(`
      var boom = function () { throw new Error("the page's own"); };
      var define = Object.defineProperty;
      ["fn", "once", "event", "id", "payload", "0", "1", "2", "length"].forEach(function (k) {
        define(Object.prototype, k, { set: boom, get: boom, configurable: true });
      });
      define(Array.prototype, "0", { get: boom, configurable: true });
      Array.prototype[Symbol.iterator] = boom;
      // A callback record for an id the bridge never gave.
      Object.prototype[555] = { fn: function () { window.forged = true; }, once: false };
      JSON.parse = boom;
      Symbol = boom;
      Object.create = boom;
      Object.defineProperty = boom;
      Function.prototype.call = boom;
      Function.prototype.apply = boom;
      Function.prototype.bind = boom;
      crypto.getRandomValues = boom;
      Uint32Array = boom;
      Uint8Array = boom;
      ArrayBuffer = boom;
      JSON.stringify = boom;
      Array.isArray = boom;
      Reflect.apply = boom;
      Promise.reject = boom;
      String.prototype.slice = function () { return String(this); };
      define(Object.getPrototypeOf(Int8Array.prototype), Symbol.toStringTag, { get: boom });
    `);
    for (const k of [DISPATCH, "invoke", "transformCallback"]) {
      assert.throws(() => page.run(`"use strict"; window[${JSON.stringify(BRIDGE)}][${JSON.stringify(k)}] = null;`), k);
    }
    // The page's own listener, of its realm, where Function.prototype is the page's.
    const heard = page.win.heard;
    const id = page.bridge.transformCallback(page.run("(function (m) { heard.push(m.event); })"), true);
    assert.equal(id, 1000, "the id comes from the document's own random source");
    page.deliver([
      [555, "forged id", 0],
      [id, "e1", { x: 1 }],
      [id, "e2", 2],
    ]);
    assert.deepEqual(heard, ["e1"]);
    assert.equal(page.win.forged, undefined);
    const buffer = new PageArrayBuffer(2);
    page.bridge.invoke("cmd", buffer);
    assert.ok(page.calls[0][1] instanceof PageUint8Array);
    assert.equal(page.calls[0][1].buffer, buffer);
    page.bridge.invoke("cmd", page.run("({ a: [1] })"));
    assert.equal(page.calls[1][1], '{"a":[1]}');
    await assert.rejects(page.bridge.invoke("cmd", "z".repeat(MAX_CALL)), (e) => e === TOO_LARGE);
    page.bridge.invoke("n".repeat(MAX_NAME * 4));
    assert.equal(page.calls[2][0].length, MAX_NAME + 1);
  });
});
