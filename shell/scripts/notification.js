// The page's `Notification`, backed by the notification plugin: the permission is the
// user's answer kept by the client for the page's origin, and each notification is shown
// by the desktop's notification service. Every call goes through the bridge, so the
// permission table decides which pages may use it at all.
(function () {
  "use strict";

  // document.open() re-runs page scripts in the same global: install only once. The
  // mark is an own property that the first run makes permanent, looked up with `in`
  // (syntax: a registered symbol or hasOwnProperty the page may have replaced since); in
  // a fresh document the page has not run yet, so it cannot have set the mark.
  var INSTALLED = "__lumoria_notification_installed__";
  if (INSTALLED in window) {
    return;
  }

  // The client's stored answer for this document's own origin, put on the window by the
  // web process before any script of the document ran: the page reads it from its first
  // script on. Taken off at once, whatever follows.
  var START = "__lumoria_shell_notification_state__";
  var started = window[START];
  delete window[START];

  var bridge = window.__LUMORIA_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return;
  }
  Object.defineProperty(window, INSTALLED, { value: true });

  var invoke = bridge.invoke.bind(bridge);
  var transformCallback = bridge.transformCallback.bind(bridge);
  var PREFIX = "plugin:notification|";
  var STATES = ["default", "granted", "denied"];
  var EventTargetCtor = window.EventTarget;
  var EventCtor = window.Event;
  var TypeErrorCtor = TypeError;
  var PromiseCtor = Promise;

  // The stored answer from the start; asked again below, where a page the client
  // refuses hears "denied".
  var permission = STATES.indexOf(started) !== -1 ? started : "default";

  function setPermission(state) {
    if (STATES.indexOf(state) !== -1) {
      permission = state;
    }
    return permission;
  }

  // Asked once the document's own start-up scripts have run, off the path of its first
  // calls to the client.
  // A later answer of requestPermission wins over this first one.
  var answered = false;
  setTimeout(function () {
    invoke(PREFIX + "permission_state", {}).then(
      function (state) {
        if (!answered) setPermission(state);
      },
      function () {
        if (!answered) setPermission("denied");
      }
    );
  }, 0);

  // The client asks a document once at a time and takes a refusal or a dismissal as its
  // answer until the next document; the page hears the same without a round trip.
  var asking = null;
  var kept = null;

  function ask() {
    if (kept !== null) {
      return PromiseCtor.resolve(kept);
    }
    if (asking === null) {
      asking = invoke(PREFIX + "request_permission", {}).then(
        function (state) {
          asking = null;
          answered = true;
          if (state === "default" || state === "denied") {
            kept = state;
          }
          return setPermission(state);
        },
        function (err) {
          asking = null;
          throw err;
        }
      );
    }
    return asking;
  }

  var EVENTS = ["click", "show", "close", "error"];

  class Notification extends EventTargetCtor {
    constructor(title, options) {
      super();
      if (arguments.length === 0) {
        throw new TypeErrorCtor("Failed to construct 'Notification': 1 argument required, but only 0 present.");
      }
      options = options == null ? {} : options;
      var self = this;
      var state = { id: null, closed: false, handlers: Object.create(null) };
      var fields = {
        title: String(title),
        body: options.body === undefined ? "" : String(options.body),
        icon: options.icon === undefined ? "" : String(options.icon),
        tag: options.tag === undefined ? "" : String(options.tag),
        data: options.data === undefined ? null : options.data,
        dir: options.dir === undefined ? "auto" : String(options.dir),
        lang: options.lang === undefined ? "" : String(options.lang),
        silent: options.silent === undefined ? null : !!options.silent,
        requireInteraction: !!options.requireInteraction,
      };
      Object.keys(fields).forEach(function (name) {
        Object.defineProperty(self, name, { value: fields[name], enumerable: true });
      });
      EVENTS.forEach(function (type) {
        Object.defineProperty(self, "on" + type, {
          get: function () {
            return state.handlers[type] || null;
          },
          set: function (fn) {
            state.handlers[type] = typeof fn === "function" ? fn : null;
          },
          enumerable: true,
        });
      });

      function fire(type) {
        var event = new EventCtor(type);
        var handler = state.handlers[type];
        if (handler) {
          try {
            handler.call(self, event);
          } catch (err) {
            setTimeout(function () {
              throw err;
            });
          }
        }
        self.dispatchEvent(event);
      }

      function closed() {
        if (state.closed) {
          return;
        }
        state.closed = true;
        fire("close");
      }

      Object.defineProperty(this, "close", {
        value: function close() {
          if (state.closed) {
            return;
          }
          if (state.id !== null) {
            invoke(PREFIX + "cancel", { notifications: [state.id] }).then(undefined, function () {});
          }
          closed();
        },
      });

      // The service's click and close come back through one callback of the bridge.
      var handler = transformCallback(function (message) {
        var name = message && message.event;
        if (name === "click" && !state.closed) {
          fire("click");
        } else if (name === "close") {
          closed();
        }
      });
      var args = {
        options: { title: fields.title, body: fields.body, icon: fields.icon || null, tag: fields.tag || null },
        handler: handler,
      };
      invoke(PREFIX + "notify", args).then(
        function (id) {
          state.id = id;
          if (state.closed) {
            // Closed before it was shown: take it off the desktop again.
            invoke(PREFIX + "cancel", { notifications: [id] }).then(undefined, function () {});
            return;
          }
          fire("show");
        },
        function () {
          fire("error");
        }
      );
    }

    static get permission() {
      return permission;
    }

    static get maxActions() {
      return 0;
    }

    // Promise form and the older callback form, both with the same answer.
    static requestPermission(callback) {
      var asked = ask();
      if (typeof callback === "function") {
        asked.then(function (state) {
          callback(state);
        }, function () {});
      }
      return PromiseCtor.resolve(asked);
    }
  }

  Object.defineProperty(window, "Notification", {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });
})();
