// The page's Notification behind the notification plugin's commands.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { NOTIFICATION_PATH, rawSource, plain, makePage } from "./fake_page.mjs";

const PREFIX = "plugin:notification|";
const tick = () => new Promise((r) => setTimeout(r, 0));

// A bridge whose answers are scripted per command: a value resolves, an Error rejects.
function scriptedBridge(answers) {
  const calls = [];
  const callbacks = new Map();
  return {
    calls,
    callbacks,
    invoke(command, args) {
      calls.push({ command: command.replace(PREFIX, ""), args: plain(args) });
      const a = answers[command.replace(PREFIX, "")];
      const value = typeof a === "function" ? a(args) : a;
      return value instanceof Error ? Promise.reject(value.message) : Promise.resolve(value);
    },
    transformCallback(fn) {
      const id = callbacks.size + 100;
      callbacks.set(id, fn);
      return id;
    },
  };
}

// The name under which the web process puts the document's stored answer.
const START = "__lumoria_shell_notification_state__";

function installed(answers, start) {
  const bridge = scriptedBridge(answers);
  const page = makePage({ bridge });
  Object.assign(page.window, { EventTarget, Event, setTimeout });
  if (start !== undefined) Object.defineProperty(page.window, START, { value: start, configurable: true });
  page.run(rawSource(NOTIFICATION_PATH), "notification.js");
  return { page, bridge, N: page.window.Notification };
}

const GRANTED = { permission_state: "granted", notify: 41, cancel: null, request_permission: "granted" };

describe("Notification.permission and requestPermission", () => {
  test("a page without the bridge keeps its own Notification", () => {
    const page = makePage({ bridge: false });
    const own = function Notification() {};
    page.window.Notification = own;
    page.run(rawSource(NOTIFICATION_PATH));
    assert.equal(page.window.Notification, own);
  });

  test("the permission is the client's stored answer, default until it is known", async () => {
    for (const [answer, seen] of [
      ["granted", "granted"],
      ["denied", "denied"],
      ["default", "default"],
      ["bogus", "default"],
      [new Error("Command plugin:notification|permission_state not allowed by ACL"), "denied"],
    ]) {
      const { N, bridge } = installed({ permission_state: answer });
      assert.equal(N.permission, "default");
      await tick();
      assert.equal(N.permission, seen, String(answer));
      assert.equal(bridge.calls[0].command, "permission_state");
    }
  });

  test("the stored answer the web process gave is the permission from the start, and is taken off", async () => {
    for (const [start, first, later] of [
      ["granted", "granted", "granted"],
      ["denied", "denied", "denied"],
      ["default", "default", "default"],
      ["bogus", "default", "default"],
      [42, "default", "default"],
    ]) {
      const { N, page } = installed({ permission_state: later }, start);
      assert.equal(N.permission, first, String(start));
      assert.equal(START in page.window, false, "left on the page's window");
      await tick();
      assert.equal(N.permission, later, String(start));
    }
    // Refused by the permission table, the document hears "denied" once asked.
    const { N } = installed({ permission_state: new Error("not allowed by ACL") }, "granted");
    await tick();
    assert.equal(N.permission, "denied");
  });

  test("requestPermission answers by promise and by callback, and updates the permission", async () => {
    const { N } = installed({ permission_state: "default", request_permission: "granted" });
    const byCallback = [];
    const answer = await N.requestPermission((s) => byCallback.push(s));
    await tick();
    assert.equal(answer, "granted");
    assert.deepEqual(byCallback, ["granted"]);
    assert.equal(N.permission, "granted");
  });

  test("a refused page's request fails and nothing is notified", async () => {
    const refusal = "Command plugin:notification|request_permission not allowed by ACL";
    const { N, bridge } = installed({
      permission_state: new Error("refused"),
      request_permission: new Error(refusal),
      notify: new Error("Command plugin:notification|notify not allowed by ACL"),
    });
    const byCallback = [];
    await assert.rejects(N.requestPermission((s) => byCallback.push(s)), (e) => e === refusal);
    const n = new N("T");
    const errors = [];
    n.onerror = () => errors.push("error");
    await tick();
    assert.deepEqual(byCallback, []);
    assert.deepEqual(errors, ["error"]);
  });
});

describe("one question per document", () => {
  const requests = (bridge) => bridge.calls.filter((c) => c.command === "request_permission").length;

  test("a refused or dismissed answer is the document's: later requests hear it at once, unasked", async () => {
    for (const state of ["default", "denied"]) {
      const { N, bridge } = installed({ permission_state: "default", request_permission: state });
      assert.equal(await N.requestPermission(), state);
      const byCallback = [];
      for (let i = 0; i < 5; i++) assert.equal(await N.requestPermission((s) => byCallback.push(s)), state);
      await tick();
      assert.deepEqual(byCallback, [state, state, state, state, state]);
      assert.equal(requests(bridge), 1, state);
      assert.equal(N.permission, state);
    }
  });

  test("requests while one is open share its answer; a grant or a failure is asked again", async () => {
    let settle;
    const answers = [() => new Promise((r) => (settle = r)), "granted", new Error("no bridge"), "granted"];
    const { N, bridge } = installed({
      permission_state: "default",
      request_permission: () => {
        const a = answers.shift();
        return typeof a === "function" ? a() : a;
      },
    });
    const open = [N.requestPermission(), N.requestPermission(), N.requestPermission()];
    await tick();
    assert.equal(requests(bridge), 1, "a second question while one is open");
    settle("granted");
    assert.deepEqual(await Promise.all(open), ["granted", "granted", "granted"]);
    assert.equal(await N.requestPermission(), "granted");
    await assert.rejects(N.requestPermission(), (e) => e === "no bridge");
    assert.equal(await N.requestPermission(), "granted");
    assert.equal(requests(bridge), 4);
  });
});

describe("new Notification", () => {
  test("sends title, body, icon and tag, then fires show to handler and listeners", async () => {
    const { N, bridge } = installed(GRANTED);
    const seen = [];
    const n = new N("Hello", { body: "World", icon: "/i.png", tag: "room-1" });
    n.onshow = (e) => seen.push("onshow:" + e.type);
    n.addEventListener("show", () => seen.push("listener"));
    assert.equal(n.title, "Hello");
    assert.equal(n.body, "World");
    assert.equal(n.tag, "room-1");
    await tick();
    const notify = bridge.calls.find((c) => c.command === "notify");
    assert.deepEqual(notify.args.options, { title: "Hello", body: "World", icon: "/i.png", tag: "room-1" });
    assert.ok(bridge.callbacks.has(notify.args.handler));
    assert.deepEqual(seen, ["onshow:show", "listener"]);
  });

  test("the service's click and close reach the page; close() closes once", async () => {
    const { N, bridge } = installed(GRANTED);
    const seen = [];
    const n = new N("T");
    for (const type of ["click", "close"]) n["on" + type] = () => seen.push(type);
    await tick();
    const callback = bridge.callbacks.get(bridge.calls.find((c) => c.command === "notify").args.handler);
    callback({ event: "click", id: 1, payload: null });
    n.close();
    n.close();
    callback({ event: "close", id: 1, payload: null });
    callback({ event: "click", id: 1, payload: null });
    assert.deepEqual(seen, ["click", "close"]);
    assert.deepEqual(
      bridge.calls.filter((c) => c.command === "cancel").map((c) => c.args),
      [{ notifications: [41] }]
    );
  });

  test("closed before it was shown, it is taken off the desktop once shown", async () => {
    const { N, bridge } = installed(GRANTED);
    const seen = [];
    const n = new N("T");
    n.onshow = () => seen.push("show");
    n.close();
    await tick();
    assert.deepEqual(seen, []);
    assert.deepEqual(bridge.calls.filter((c) => c.command === "cancel").map((c) => c.args), [{ notifications: [41] }]);
  });

  test("a title is required", async () => {
    const { N, page } = installed(GRANTED);
    assert.throws(() => new N(), (e) => e instanceof page.run("TypeError"));
    assert.throws(() => N("T"), (e) => e instanceof page.run("TypeError"));
  });
});
