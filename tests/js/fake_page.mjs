// A small fake page global for running the injected page scripts under node:vm.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));

export const APP_ORIGIN = "https://lumoria.app";
export const ORIGIN_TOKEN = "__LUMORIA_APP_ORIGIN__";

export const REWRITER_PATH = ROOT + "src/page/oauth_redirect_rewriter.js";
export const PAGE_API_PATH = ROOT + "src/page/desktop_page_api.js";
export const OPEN_LINKS_PATH = ROOT + "shell/scripts/open_links.js";
export const NOTIFICATION_PATH = ROOT + "shell/scripts/notification.js";

export function rawSource(path) {
  return readFileSync(path, "utf8");
}

// What the native side does before injecting: the token becomes a JSON string literal.
export function source(path, origin = APP_ORIGIN) {
  return rawSource(path).split(ORIGIN_TOKEN).join(JSON.stringify(origin));
}

// The page init script: rewriter first, then the page object, as one text.
export function pageInitScript(origin = APP_ORIGIN) {
  return source(REWRITER_PATH, origin) + source(PAGE_API_PATH, origin);
}

// Values created inside the vm have foreign prototypes; clone them into this realm
// before comparing records structurally.
export function plain(value) {
  return structuredClone(value);
}

export function makeBridge(calls) {
  const answer = Promise.resolve("bridge-answer");
  return {
    answer,
    invoke(command, args) {
      calls.push({ command, args, argc: arguments.length, self: this });
      return answer;
    },
  };
}

// options:
//   bridge: true (default) | false | an object to use as the bridge
//   fetch, xhr: install the fake fetch / XMLHttpRequest (default true)
//   locationWritable: false (default) mimics standard engines, where location.assign
//     and location.replace are read-only own members; true makes them plain members.
export function makePage(options = {}) {
  const { fetch = true, xhr = true, locationWritable = false } = options;
  const calls = { invoke: [], fetch: [], open: [], send: [], assign: [], replace: [], listeners: [] };
  const win = {};
  win.window = win;
  win.URL = URL;

  let bridge = null;
  if (options.bridge === undefined || options.bridge === true) {
    bridge = makeBridge(calls.invoke);
  } else if (options.bridge) {
    bridge = options.bridge;
  }
  if (bridge) {
    win.__LUMORIA_BRIDGE__ = bridge;
  }

  const fetchAnswer = Promise.resolve("fetch-answer");
  if (fetch) {
    win.fetch = function (...args) {
      calls.fetch.push({ self: this, args });
      return fetchAnswer;
    };
  }

  if (xhr) {
    class FakeXMLHttpRequest {}
    FakeXMLHttpRequest.prototype.open = function (...args) {
      calls.open.push({ self: this, args });
      return "open-answer";
    };
    FakeXMLHttpRequest.prototype.send = function (...args) {
      calls.send.push({ self: this, args });
    };
    win.XMLHttpRequest = FakeXMLHttpRequest;
  }

  const location = { href: APP_ORIGIN + "/fr/rooms" };
  const assign = function (...args) {
    calls.assign.push({ self: this, args });
  };
  const replace = function (...args) {
    calls.replace.push({ self: this, args });
  };
  if (locationWritable) {
    location.assign = assign;
    location.replace = replace;
  } else {
    Object.defineProperty(location, "assign", { value: assign, writable: false, enumerable: true });
    Object.defineProperty(location, "replace", { value: replace, writable: false, enumerable: true });
  }
  win.location = location;
  const engineLocation = { assign, replace };

  win.addEventListener = function (type, listener, opts) {
    calls.listeners.push({ type, listener, options: opts });
  };

  const context = vm.createContext(win);
  return {
    window: win,
    bridge,
    calls,
    fetchAnswer,
    engineLocation,
    run(code, filename = "page-script.js") {
      return vm.runInContext(code, context, { filename });
    },
    // Names the scripts added to the global, beyond what the fake page started with.
    addedGlobals(before) {
      return Reflect.ownKeys(win).filter((k) => !before.includes(k));
    },
  };
}
