// Link-click interception: which clicks leave the web view for the system handler.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { OPEN_LINKS_PATH, rawSource, plain, makePage } from "./fake_page.mjs";

function element(localName, props = {}) {
  return { nodeType: 1, localName, ...props };
}

function link(href, target = "") {
  return element("a", { href, target });
}

function installed(options) {
  const page = makePage(options);
  page.run(rawSource(OPEN_LINKS_PATH), "open_links.js");
  return page;
}

// Dispatches a click whose composed path starts at `path[0]`, after the page's own
// handlers (modelled by `defaultPrevented`), to every click listener on window.
function click(page, path, init = {}) {
  const event = {
    type: "click",
    button: 0,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    defaultPrevented: false,
    ...init,
    preventDefault() {
      this.defaultPrevented = true;
      this.preventedByUs = true;
    },
    composedPath: () => [...path, { nodeType: 9 }, page.window],
  };
  for (const { type, listener } of page.calls.listeners) {
    if (type === "click") listener.call(page.window, event);
  }
  return event;
}

describe("install", () => {
  test("listens for clicks on window in the bubbling phase", () => {
    const page = installed();
    const clicks = page.calls.listeners.filter((l) => l.type === "click");
    assert.equal(clicks.length, 1);
    const { options } = clicks[0];
    const capture = options === true || (typeof options === "object" && options !== null && options.capture === true);
    assert.equal(capture, false, "must not be a capture listener");
  });

  test("installs once per global (re-run by document.open)", () => {
    const page = installed();
    page.run(rawSource(OPEN_LINKS_PATH));
    assert.equal(page.calls.listeners.length, 1);
    click(page, [link("https://example.com/", "_blank")]);
    assert.equal(page.calls.invoke.length, 1);
  });

  test("does nothing without the bridge", () => {
    const page = makePage({ bridge: false });
    const before = Reflect.ownKeys(page.window);
    page.run(rawSource(OPEN_LINKS_PATH));
    assert.equal(page.calls.listeners.length, 0);
    assert.deepEqual(page.addedGlobals(before), []);
  });
});

describe("clicks", () => {
  const blank = (href = "https://example.com/page?q=1") => link(href, "_blank");
  const span = element("span");
  const cases = [
    // [name, path, event init, opened URL or null]
    ["primary click on a _blank https link", [span, blank()], {}, "https://example.com/page?q=1"],
    ["http link", [blank("http://example.com/")], {}, "http://example.com/"],
    ["mailto link", [blank("mailto:someone@example.com")], {}, "mailto:someone@example.com"],
    ["tel link", [blank("tel:+33123456789")], {}, "tel:+33123456789"],
    ["same-window link with Ctrl", [link("https://example.com/a")], { ctrlKey: true }, "https://example.com/a"],
    ["same-window link with Shift", [link("https://example.com/a", "_self")], { shiftKey: true }, "https://example.com/a"],
    ["same-window link without modifiers", [link("https://example.com/a")], {}, null],
    ["target _self without modifiers", [link("https://example.com/a", "_self")], {}, null],
    ["Alt held", [blank()], { altKey: true }, null],
    ["Meta held", [blank()], { metaKey: true }, null],
    ["middle button", [blank()], { button: 1 }, null],
    ["secondary button", [blank()], { button: 2 }, null],
    ["already handled by the page", [blank()], { defaultPrevented: true }, null],
    ["javascript: link", [blank("javascript:alert(1)")], {}, null],
    ["file: link", [blank("file:///etc/passwd")], {}, null],
    ["custom scheme link", [blank("lumoria://localhost/fr/sso-callback")], {}, null],
    ["link without address", [blank("")], {}, null],
    ["SVG link (href is not a string)", [element("a", { href: { baseVal: "https://x/" }, target: "_blank" })], {}, null],
    ["no link on the path", [span, element("div")], {}, null],
    ["nearest link wins", [span, link("javascript:void 0", "_blank"), blank()], {}, null],
    ["nearest link wins the other way", [blank("https://inner.example/"), blank("javascript:void 0")], {}, "https://inner.example/"],
  ];
  for (const [name, path, init, opened] of cases) {
    test(name, () => {
      const page = installed();
      const event = click(page, path, init);
      if (opened === null) {
        assert.equal(page.calls.invoke.length, 0);
        assert.equal(event.preventedByUs, undefined);
      } else {
        assert.equal(event.preventedByUs, true);
        assert.equal(page.calls.invoke.length, 1);
        const [call] = page.calls.invoke;
        assert.equal(call.command, "plugin:opener|open_url");
        assert.deepEqual(plain(call.args), { url: opened });
      }
    });
  }

  test("a refused open is swallowed", async () => {
    let rejected = false;
    const page = installed({
      bridge: {
        invoke: () => {
          const p = Promise.reject(new Error("Command plugin:opener|open_url not allowed by ACL"));
          return { then: (ok, fail) => p.then(ok, (e) => ((rejected = true), fail(e))) };
        },
      },
    });
    click(page, [link("https://example.com/", "_blank")]);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(rejected, true);
  });
});
