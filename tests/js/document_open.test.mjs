// document.open() runs the document-start scripts again in the same global: each script
// must leave what its first run made, and what the page did since, exactly as it is.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { NOTIFICATION_PATH, OPEN_LINKS_PATH, rawSource, pageInitScript, makePage } from "./fake_page.mjs";

const tick = () => new Promise((r) => setTimeout(r, 0));

// What a page that knows the scripts could do between the two runs: replace the
// built-ins a guard might use, and try to take off or overwrite the marks the first run
// left (`marks`: what it added for good, the page's to use but not to change).
function hostilePage(marks) {
  return `
    var marks = ${JSON.stringify(marks)};
    Symbol.for = function () { return Symbol("forged"); };
    Object.prototype.hasOwnProperty = function () { return false; };
    Object.getOwnPropertyDescriptor = function () { return undefined; };
    Object.getOwnPropertyNames = function () { return []; };
    Object.defineProperty = function (o) { return o; };
    Reflect.has = function () { return false; };
    marks.forEach(function (k) {
      try { delete window[k]; } catch (e) {}
      try { window[k] = undefined; } catch (e) {}
    });
  `;
}

const SCRIPTS = [
  {
    name: "the page init script (sign-in rewriter and page object)",
    code: () => pageInitScript(),
    // Everything the script puts in place, by identity.
    state: (page) => {
      const w = page.window;
      return [w.__LUMORIA_DESKTOP__, w.fetch, w.XMLHttpRequest.prototype.open, w.XMLHttpRequest.prototype.send];
    },
    pageOwn: (w) => {
      w.__LUMORIA_DESKTOP__ = { own: true };
      w.fetch = function ownFetch() {};
      w.XMLHttpRequest.prototype.open = function ownOpen() {};
      w.XMLHttpRequest.prototype.send = function ownSend() {};
      w.__LUMORIA_OAUTH_DESKTOP_CALLBACK_SUFFIX = "/own";
    },
  },
  {
    name: "notification.js",
    code: () => rawSource(NOTIFICATION_PATH),
    // Its one question for the stored answer counts: a second run would ask again.
    state: (page) => [page.window.Notification, page.calls.invoke.length],
    pageOwn: (w) => {
      w.Notification = function OwnNotification() {};
    },
  },
  {
    name: "open_links.js",
    code: () => rawSource(OPEN_LINKS_PATH),
    state: (page) => page.calls.listeners.map((l) => l.listener),
    pageOwn: () => {},
  },
];

function pageFor() {
  const page = makePage({ locationWritable: true });
  Object.assign(page.window, { EventTarget, Event, setTimeout });
  page.bridge.transformCallback = () => 1;
  return page;
}

// A snapshot of the page's own members beyond the state: what the page sees.
function visible(page) {
  return Reflect.ownKeys(page.window).map((k) => [k, page.window[k]]);
}

describe("a second run in the same global changes nothing", () => {
  for (const script of SCRIPTS) {
    test(script.name, async () => {
      for (const hostile of [false, true]) {
        const page = pageFor();
        const before = Reflect.ownKeys(page.window);
        page.run(script.code());
        await tick();
        const first = script.state(page);
        assert.ok(first.length > 0 && first.every((v) => v !== undefined), "the first run installed nothing");
        const marks = page
          .addedGlobals(before)
          .filter((k) => typeof k === "string" && !Reflect.getOwnPropertyDescriptor(page.window, k).configurable);
        if (hostile) page.run(hostilePage(marks), "page.js");
        const seen = visible(page);
        page.run(script.code());
        await tick();
        assert.deepEqual(script.state(page), first, hostile ? "after the hostile page" : "plain re-run");
        // Nothing of the page's global was touched by the second run.
        assert.deepEqual(visible(page), seen);
        // The marks of the first run could not be taken off.
        for (const k of marks) assert.ok(Reflect.getOwnPropertyDescriptor(page.window, k), String(k));
      }
    });
  }

  test("what the page replaced or added after the first run is kept by the second", () => {
    for (const script of SCRIPTS) {
      const page = pageFor();
      page.run(script.code());
      if (page.window.__LUMORIA_DESKTOP__) page.window.__LUMORIA_DESKTOP__.added = "by the page";
      const added = page.window.__LUMORIA_DESKTOP__;
      page.run(script.code());
      assert.equal(page.window.__LUMORIA_DESKTOP__, added, script.name);
      script.pageOwn(page.window);
      const own = visible(page);
      const ownProtos = [page.window.XMLHttpRequest.prototype.open, page.window.XMLHttpRequest.prototype.send];
      page.run(script.code());
      assert.deepEqual(visible(page), own, script.name);
      assert.deepEqual(
        [page.window.XMLHttpRequest.prototype.open, page.window.XMLHttpRequest.prototype.send],
        ownProtos,
        script.name
      );
    }
  });
});
