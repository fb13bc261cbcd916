// Page init script: callback rewriting wrappers and the desktop page object.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  APP_ORIGIN,
  ORIGIN_TOKEN,
  REWRITER_PATH,
  PAGE_API_PATH,
  rawSource,
  source,
  pageInitScript,
  plain,
  makePage,
} from "./fake_page.mjs";

const ENCODED_ORIGIN = encodeURIComponent(APP_ORIGIN); // https%3A%2F%2Flumoria.app

function loadedPage(options) {
  const page = makePage(options);
  page.run(pageInitScript());
  return page;
}

describe("origin token", () => {
  test("the rewriter holds the origin token exactly once; the page object needs none", () => {
    assert.equal(rawSource(REWRITER_PATH).split(ORIGIN_TOKEN).length - 1, 1);
    assert.equal(rawSource(PAGE_API_PATH).split(ORIGIN_TOKEN).length - 1, 0);
  });

  test("the replaced origin is the base of every rewrite", () => {
    const page = makePage();
    page.run(source(REWRITER_PATH, "https://staging.lumoria.app"));
    const xhr = new page.window.XMLHttpRequest();
    xhr.send("lumoria://localhost/en/sso-callback lumoria%3A%2F%2Flocalhost");
    assert.equal(
      page.calls.send[0].args[0],
      "https://staging.lumoria.app/en/sso-callback https%3A%2F%2Fstaging.lumoria.app"
    );
  });
});

describe("text rewriting", () => {
  // Driven through XMLHttpRequest.send, which hands its string body straight to the rewrite.
  const cases = [
    ["fr callback, /desktop dropped", "lumoria://localhost/fr/sso-callback/desktop", `${APP_ORIGIN}/fr/sso-callback`],
    ["en callback, query kept", "lumoria://localhost/en/sso-callback/desktop?code=1", `${APP_ORIGIN}/en/sso-callback?code=1`],
    ["without /desktop, query and fragment kept", "lumoria://localhost/en/sso-callback?code=1#x", `${APP_ORIGIN}/en/sso-callback?code=1#x`],
    ["further path kept", "lumoria://localhost/fr/sso-callback/desktop/more", `${APP_ORIGIN}/fr/sso-callback/more`],
    [
      "every match in the text",
      "a=lumoria://localhost/fr/sso-callback&b=lumoria://localhost/en/sso-callback/desktop",
      `a=${APP_ORIGIN}/fr/sso-callback&b=${APP_ORIGIN}/en/sso-callback`,
    ],
    ["upper case not rewritten", "LUMORIA://LOCALHOST/FR/sso-callback", "LUMORIA://LOCALHOST/FR/sso-callback"],
    ["language de not rewritten", "lumoria://localhost/de/sso-callback", "lumoria://localhost/de/sso-callback"],
    ["other host not rewritten", "lumoria://example.com/fr/sso-callback", "lumoria://example.com/fr/sso-callback"],
    [
      "encoded pattern, encoded /desktop stays",
      "redirect_uri=lumoria%3A%2F%2Flocalhost%2Ffr%2Fsso-callback%2Fdesktop",
      `redirect_uri=${ENCODED_ORIGIN}%2Ffr%2Fsso-callback%2Fdesktop`,
    ],
    ["encoded pattern in mixed case", "LUMORIA%3a%2F%2fLocalHost%2Fen", `${ENCODED_ORIGIN}%2Fen`],
    ["already rewritten text unchanged", `${APP_ORIGIN}/fr/sso-callback?x=${ENCODED_ORIGIN}`, `${APP_ORIGIN}/fr/sso-callback?x=${ENCODED_ORIGIN}`],
    ["empty text", "", ""],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => {
      const page = loadedPage();
      new page.window.XMLHttpRequest().send(input);
      assert.equal(page.calls.send[0].args[0], expected);
    });
  }
});

describe("fetch wrapper", () => {
  test("a string address is rewritten, the rest kept, and fetch's promise answered", () => {
    const page = loadedPage();
    const answer = page.window.fetch("lumoria://localhost/fr/sso-callback/desktop?code=abc&state=s#f");
    assert.equal(answer, page.fetchAnswer);
    assert.equal(page.calls.fetch.length, 1);
    assert.deepEqual(page.calls.fetch[0].args, [`${APP_ORIGIN}/fr/sso-callback?code=abc&state=s#f`]);
  });

  test("arguments pass in the same number, with the caller's this", () => {
    const page = loadedPage();
    const self = { name: "caller" };
    page.window.fetch.call(self, "/api/x");
    page.window.fetch("/api/y", undefined);
    assert.equal(page.calls.fetch[0].self, self);
    assert.deepEqual(page.calls.fetch[0].args, ["/api/x"]);
    assert.equal(page.calls.fetch[1].args.length, 2);
  });

  test("a Request-like input whose address is rewritten is replaced by the address text", () => {
    const page = loadedPage();
    const request = { url: "lumoria://localhost/en/sso-callback?code=1", method: "POST" };
    const init = { method: "PUT" };
    page.window.fetch(request, init);
    const [input, passedInit] = page.calls.fetch[0].args;
    assert.equal(input, `${APP_ORIGIN}/en/sso-callback?code=1`);
    assert.equal(passedInit, init);
    assert.equal(request.url, "lumoria://localhost/en/sso-callback?code=1");
  });

  test("inputs that need no rewriting pass untouched", () => {
    const page = loadedPage();
    const request = { url: `${APP_ORIGIN}/api/rooms`, method: "POST" };
    const urlObject = new URL("lumoria://localhost/fr/sso-callback"); // has href, no url member
    const emptyUrl = { url: "" };
    for (const input of [request, urlObject, emptyUrl, "/plain", null]) {
      page.window.fetch(input);
    }
    const passed = page.calls.fetch.map((c) => c.args[0]);
    assert.equal(passed[0], request);
    assert.equal(passed[1], urlObject);
    assert.equal(passed[2], emptyUrl);
    assert.equal(passed[3], "/plain");
    assert.equal(passed[4], null);
  });

  test("a body to rewrite goes in a copied init record; the caller's record is left as given", () => {
    const page = loadedPage();
    const headers = { "content-type": "application/x-www-form-urlencoded" };
    const body = "grant_type=code&redirect_uri=lumoria%3A%2F%2Flocalhost%2Ffr%2Fsso-callback%2Fdesktop";
    const init = { method: "POST", headers, body };
    page.window.fetch("/oauth/token", init);
    const passedInit = page.calls.fetch[0].args[1];
    assert.notEqual(passedInit, init);
    assert.equal(passedInit.body, `grant_type=code&redirect_uri=${ENCODED_ORIGIN}%2Ffr%2Fsso-callback%2Fdesktop`);
    assert.equal(passedInit.method, "POST");
    assert.equal(passedInit.headers, headers);
    assert.deepEqual(init, { method: "POST", headers, body });
  });

  test("init records without a body to rewrite pass as the same object", () => {
    const page = loadedPage();
    const inits = [
      { method: "POST", body: "plain=1" },
      { method: "POST", body: "" },
      { method: "POST", body: { form: "lumoria://localhost/fr/sso-callback" } },
      { method: "GET" },
    ];
    for (const init of inits) {
      page.window.fetch("/x", init);
    }
    page.calls.fetch.forEach((call, i) => assert.equal(call.args[1], inits[i]));
  });

  test("address and body are both rewritten in one call", () => {
    const page = loadedPage();
    page.window.fetch("lumoria://localhost/fr/sso-callback", { body: "lumoria://localhost/en/sso-callback" });
    const [input, init] = page.calls.fetch[0].args;
    assert.equal(input, `${APP_ORIGIN}/fr/sso-callback`);
    assert.equal(init.body, `${APP_ORIGIN}/en/sso-callback`);
  });
});

describe("XMLHttpRequest wrappers", () => {
  const CALLBACK = "lumoria://localhost/fr/sso-callback/desktop?code=1";
  const REWRITTEN = `${APP_ORIGIN}/fr/sso-callback?code=1`;

  const openCases = [
    ["two arguments stay asynchronous by arity", ["GET", CALLBACK], ["GET", REWRITTEN]],
    ["async flag false kept", ["GET", CALLBACK, false], ["GET", REWRITTEN, false]],
    ["user and password kept", ["POST", CALLBACK, true, "user", "pw"], ["POST", REWRITTEN, true, "user", "pw"]],
    ["address needing no rewrite", ["GET", "/api/x", true], ["GET", "/api/x", true]],
    ["one argument only", ["GET"], ["GET"]],
  ];
  for (const [name, args, expected] of openCases) {
    test(`open: ${name}`, () => {
      const page = loadedPage();
      const xhr = new page.window.XMLHttpRequest();
      const answer = xhr.open(...args);
      const call = page.calls.open[0];
      assert.equal(call.self, xhr);
      assert.deepEqual(call.args, expected);
      assert.equal(call.args.length, args.length);
      assert.equal(answer, "open-answer");
    });
  }

  test("open: a URL object as address passes unchanged", () => {
    const page = loadedPage();
    const address = new URL(CALLBACK);
    new page.window.XMLHttpRequest().open("GET", address);
    assert.equal(page.calls.open[0].args[1], address);
  });

  test("send: string body rewritten, other bodies and no body pass unchanged", () => {
    const page = loadedPage();
    const xhr = new page.window.XMLHttpRequest();
    const formData = { entries: [] };
    xhr.send(`redirect_uri=${encodeURIComponent(CALLBACK)}`);
    xhr.send(formData);
    xhr.send();
    const [first, second, third] = page.calls.send;
    assert.equal(first.self, xhr);
    assert.equal(first.args[0], `redirect_uri=${ENCODED_ORIGIN}%2Ffr%2Fsso-callback%2Fdesktop%3Fcode%3D1`);
    assert.equal(second.args[0], formData);
    assert.equal(third.args.length, 0);
  });
});

describe("location wrappers", () => {
  test("read-only members (standard engines): wrappers skipped, script goes on", () => {
    const page = makePage({ locationWritable: false });
    assert.doesNotThrow(() => page.run(pageInitScript()));
    assert.equal(page.window.location.assign, page.engineLocation.assign);
    assert.equal(page.window.location.replace, page.engineLocation.replace);
    assert.equal(typeof page.window.__LUMORIA_DESKTOP__, "object");
    // The other wrappers are still in place.
    page.window.fetch("lumoria://localhost/fr/sso-callback");
    assert.equal(page.calls.fetch[0].args[0], `${APP_ORIGIN}/fr/sso-callback`);
  });

  test("one member read-only: only that one is skipped, the other is wrapped", () => {
    const page = makePage({ locationWritable: true });
    Object.defineProperty(page.window.location, "assign", { writable: false });
    page.run(pageInitScript());
    assert.equal(page.window.location.assign, page.engineLocation.assign);
    page.window.location.replace("lumoria://localhost/en/sso-callback");
    assert.deepEqual(page.calls.replace[0].args, [`${APP_ORIGIN}/en/sso-callback`]);
  });

  // Writable members: the wrappers are installed and apply the navigation rewrite.
  const navigationCases = [
    ["callback keeps /desktop", "lumoria://localhost/fr/sso-callback/desktop?code=1#f", `${APP_ORIGIN}/fr/sso-callback/desktop?code=1#f`],
    ["host dropped", "lumoria://other.host/en/sso-callback?x=1", `${APP_ORIGIN}/en/sso-callback?x=1`],
    ["empty path gets the default callback path", "lumoria://localhost", `${APP_ORIGIN}/fr/sso-callback/desktop`],
    ["empty path with query", "lumoria://localhost?code=2", `${APP_ORIGIN}/fr/sso-callback/desktop?code=2`],
    ["any language", "lumoria://localhost/de/sso-callback", `${APP_ORIGIN}/de/sso-callback`],
    ["opaque path stays on the origin", "lumoria:@evil.example/x", `${APP_ORIGIN}/@evil.example/x`],
    ["https address unchanged", "https://example.com/a?b#c", "https://example.com/a?b#c"],
    ["relative address passed as written", "../rooms?x", "../rooms?x"],
    ["upper-case scheme is the same protocol", "LUMORIA://localhost/en/x", `${APP_ORIGIN}/en/x`],
    [
      "unparsable address falls back to the text rewrite",
      "http://[bad?r=lumoria://localhost/fr/sso-callback/desktop",
      `http://[bad?r=${APP_ORIGIN}/fr/sso-callback`,
    ],
    ["empty text", "", ""],
  ];
  for (const [name, input, expected] of navigationCases) {
    test(`writable members: ${name}`, () => {
      const page = loadedPage({ locationWritable: true });
      page.window.location.assign(input);
      page.window.location.replace(input);
      assert.deepEqual(page.calls.assign[0].args, [expected]);
      assert.deepEqual(page.calls.replace[0].args, [expected]);
      assert.equal(page.calls.assign[0].self, page.window.location);
      assert.equal(page.calls.replace[0].self, page.window.location);
    });
  }

  test("writable members: non-string and missing arguments pass as given", () => {
    const page = loadedPage({ locationWritable: true });
    const address = new URL("lumoria://localhost/fr/sso-callback");
    page.window.location.assign(address);
    page.window.location.replace();
    assert.equal(page.calls.assign[0].args[0], address);
    assert.equal(page.calls.replace[0].args.length, 0);
  });
});

describe("without the bridge or parts of the page", () => {
  test("no bridge: nothing is defined or wrapped, not even the suffix global", () => {
    const page = makePage({ bridge: false, locationWritable: true });
    const before = Reflect.ownKeys(page.window);
    const { fetch, XMLHttpRequest, location } = page.window;
    const { open, send } = XMLHttpRequest.prototype;
    page.run(pageInitScript());
    assert.deepEqual(page.addedGlobals(before), []);
    assert.equal(page.window.fetch, fetch);
    assert.equal(XMLHttpRequest.prototype.open, open);
    assert.equal(XMLHttpRequest.prototype.send, send);
    assert.equal(location.assign, page.engineLocation.assign);
  });

  test("bridge present: the suffix global is set", () => {
    const page = loadedPage();
    assert.equal(page.window.__LUMORIA_OAUTH_DESKTOP_CALLBACK_SUFFIX, "/sso-callback");
  });

  test("bridge without invoke: the rewriter runs, no page object", () => {
    const page = makePage({ bridge: { events: {} } });
    page.run(pageInitScript());
    assert.equal(page.window.__LUMORIA_OAUTH_DESKTOP_CALLBACK_SUFFIX, "/sso-callback");
    assert.equal("__LUMORIA_DESKTOP__" in page.window, false);
    page.window.fetch("lumoria://localhost/en/sso-callback");
    assert.equal(page.calls.fetch[0].args[0], `${APP_ORIGIN}/en/sso-callback`);
  });

  test("no fetch and no XMLHttpRequest: the location wrappers and page object still come", () => {
    const page = makePage({ fetch: false, xhr: false, locationWritable: true });
    page.run(pageInitScript());
    assert.equal("fetch" in page.window, false);
    page.window.location.assign("lumoria://localhost/en/x");
    assert.equal(page.calls.assign[0].args[0], `${APP_ORIGIN}/en/x`);
    assert.equal(typeof page.window.__LUMORIA_DESKTOP__.pickAdImage, "function");
  });

  test("a fault while wrapping does not keep the page object from being defined", () => {
    const page = makePage();
    Object.defineProperty(page.window, "fetch", { value: () => {}, writable: false });
    assert.doesNotThrow(() => page.run(pageInitScript()));
    assert.equal(typeof page.window.__LUMORIA_DESKTOP__, "object");
  });
});

describe("page object", () => {
  const methodCases = [
    ["pickAdImage", "pick_ad_image"],
    ["resetSitePermissions", "reset_site_permissions"],
    ["updaterGetStatus", "updater_get_status"],
    ["updaterCheck", "updater_check"],
    ["updaterDownload", "updater_download"],
    ["updaterInstallRelaunch", "updater_install_relaunch"],
  ];
  for (const [method, command] of methodCases) {
    test(`${method} calls "${command}" without an argument record and answers the bridge's promise`, () => {
      const page = loadedPage();
      const answer = page.window.__LUMORIA_DESKTOP__[method]("ignored");
      assert.equal(answer, page.bridge.answer);
      const [call] = page.calls.invoke;
      assert.equal(call.command, command);
      assert.equal(call.argc, 1);
      assert.equal(call.self, page.bridge);
    });
  }

  test("the page object has exactly the eight methods and no home method", () => {
    const page = loadedPage();
    assert.deepEqual(Object.keys(page.window.__LUMORIA_DESKTOP__).sort(), [
      "onUpdaterStateChange",
      "pickAdImage",
      "resetSitePermissions",
      "showNativeNotification",
      "updaterCheck",
      "updaterDownload",
      "updaterGetStatus",
      "updaterInstallRelaunch",
    ]);
  });

  const notificationCases = [
    ["no arguments", [], { title: "", body: "" }],
    ["text title and body", ["Hello", "World"], { title: "Hello", body: "World" }],
    ["falsy values become empty text", [0, NaN], { title: "", body: "" }],
    ["null and false", [null, false], { title: "", body: "" }],
    ["empty text and undefined", ["", undefined], { title: "", body: "" }],
    ["a number passes unchanged", [5, "b"], { title: 5, body: "b" }],
    ["an object passes unchanged", ["t", { x: 1 }], { title: "t", body: { x: 1 } }],
  ];
  for (const [name, args, record] of notificationCases) {
    test(`showNativeNotification: ${name}`, () => {
      const page = loadedPage();
      const answer = page.window.__LUMORIA_DESKTOP__.showNativeNotification(...args);
      assert.equal(answer, page.bridge.answer);
      const [call] = page.calls.invoke;
      assert.equal(call.command, "show_native_notification");
      assert.deepEqual(plain(call.args), record);
    });
  }

  test("invoke is taken once: replacing the bridge's member later does not reach the page object", () => {
    const page = loadedPage();
    let replacedCalled = false;
    page.bridge.invoke = () => {
      replacedCalled = true;
    };
    page.window.__LUMORIA_DESKTOP__.updaterCheck();
    assert.equal(replacedCalled, false);
    assert.equal(page.calls.invoke[0].command, "updater_check");
    assert.equal(page.calls.invoke[0].self, page.bridge);
  });

  test("a rejected command reaches the page as the same rejected promise", async () => {
    const calls = [];
    const refused = Promise.reject(new Error("Command pick_ad_image not allowed by ACL"));
    refused.catch(() => {});
    const page = makePage({ bridge: { invoke: (...a) => (calls.push(a), refused) } });
    page.run(pageInitScript());
    const answer = page.window.__LUMORIA_DESKTOP__.pickAdImage();
    assert.equal(answer, refused);
    await assert.rejects(answer, /not allowed by ACL/);
  });
});

describe("onUpdaterStateChange", () => {
  test("without an events member it answers a harmless no-op and never listens", () => {
    const page = loadedPage();
    let called = false;
    const unsubscribe = page.window.__LUMORIA_DESKTOP__.onUpdaterStateChange(() => (called = true));
    assert.equal(typeof unsubscribe, "function");
    assert.doesNotThrow(() => unsubscribe());
    assert.equal(called, false);
    assert.equal(page.calls.invoke.length, 0);
  });

  for (const [name, value] of [["undefined", undefined], ["a string", "cb"], ["an object", {}]]) {
    test(`a non-function callback (${name}) answers a no-op, even with events`, () => {
      const listened = [];
      const page = makePage();
      page.bridge.events = { listen: (...a) => listened.push(a) };
      page.run(pageInitScript());
      const unsubscribe = page.window.__LUMORIA_DESKTOP__.onUpdaterStateChange(value);
      assert.equal(typeof unsubscribe, "function");
      assert.doesNotThrow(() => unsubscribe());
      assert.equal(listened.length, 0);
    });
  }

  test("events without a listen function answers a no-op", () => {
    const page = makePage();
    page.bridge.events = { listen: "nope" };
    page.run(pageInitScript());
    const unsubscribe = page.window.__LUMORIA_DESKTOP__.onUpdaterStateChange(() => {});
    assert.doesNotThrow(() => unsubscribe());
  });

  test("events is read at each call, not at script start", async () => {
    const page = loadedPage();
    const listened = [];
    page.bridge.events = { listen: (name) => (listened.push(name), Promise.resolve(() => {})) };
    page.window.__LUMORIA_DESKTOP__.onUpdaterStateChange(() => {});
    assert.deepEqual(listened, ["lumoria-desktop-update"]);
  });

  test("with events.listen: the callback gets each payload, unsubscribe calls the unlisten function", async () => {
    const page = makePage();
    let handler = null;
    let unlistened = 0;
    page.bridge.events = {
      listen(name, h) {
        assert.equal(name, "lumoria-desktop-update");
        assert.equal(this, page.bridge.events);
        handler = h;
        return Promise.resolve(() => unlistened++);
      },
    };
    page.run(pageInitScript());
    const payloads = [];
    const unsubscribe = page.window.__LUMORIA_DESKTOP__.onUpdaterStateChange((p) => payloads.push(p));
    const status = { state: "available", version: "0.2.0" };
    handler({ event: "lumoria-desktop-update", id: 1, payload: status });
    handler({ event: "lumoria-desktop-update", id: 2, payload: null });
    assert.deepEqual(payloads, [status, null]);

    unsubscribe();
    assert.equal(unlistened, 0, "waits for the listen promise");
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(unlistened, 1);
    unsubscribe();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(unlistened, 2);
  });

  test("a listen promise whose value is not a function: unsubscribe does nothing", async () => {
    const page = makePage();
    page.bridge.events = { listen: () => Promise.resolve(42) };
    page.run(pageInitScript());
    const unsubscribe = page.window.__LUMORIA_DESKTOP__.onUpdaterStateChange(() => {});
    unsubscribe();
    await new Promise((resolve) => setImmediate(resolve));
  });
});

describe("re-run in the same global (document.open)", () => {
  test("run twice, it keeps one page object and one layer of wrappers that rewrite once and keep arity", () => {
    const page = makePage({ locationWritable: true });
    page.run(pageInitScript());
    const firstObject = page.window.__LUMORIA_DESKTOP__;
    page.run(pageInitScript());
    assert.equal(page.window.__LUMORIA_DESKTOP__, firstObject);

    page.window.fetch("lumoria://localhost/fr/sso-callback/desktop?c=1", { body: "lumoria%3A%2F%2Flocalhost" });
    assert.equal(page.calls.fetch.length, 1);
    assert.equal(page.calls.fetch[0].args[0], `${APP_ORIGIN}/fr/sso-callback?c=1`);
    assert.equal(page.calls.fetch[0].args[1].body, ENCODED_ORIGIN);

    new page.window.XMLHttpRequest().open("GET", "lumoria://localhost/en/sso-callback", false);
    assert.deepEqual(page.calls.open[0].args, ["GET", `${APP_ORIGIN}/en/sso-callback`, false]);

    page.window.location.assign("lumoria://localhost");
    assert.deepEqual(page.calls.assign[0].args, [`${APP_ORIGIN}/fr/sso-callback/desktop`]);

    page.window.__LUMORIA_DESKTOP__.pickAdImage();
    assert.equal(page.calls.invoke.length, 1);
  });
});
