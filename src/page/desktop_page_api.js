// The page object through which the service's pages reach the client's native
// commands. Every method answers the bridge's promise as it is: the command's
// result, or its error / refusal text.
(function () {
  "use strict";

  // document.open() runs this again in the same global, where the page may have added
  // to the object or put its own in its place: it is set once per document. The mark is
  // an own property that the first run makes permanent, looked up with `in` (syntax, not
  // a built-in the page may have replaced since); in a fresh document the page has not
  // run yet, so it cannot have set the mark.
  var INSTALLED = "__lumoria_desktop_installed__";
  if (INSTALLED in window) {
    return;
  }

  var bridge = window.__LUMORIA_BRIDGE__;
  // Outside the client there is nothing to call.
  if (!bridge || typeof bridge.invoke !== "function") {
    return;
  }
  Object.defineProperty(window, INSTALLED, { value: true });

  // Taken once: a page that later swaps the bridge's member does not reach us.
  var invoke = bridge.invoke.bind(bridge);

  var UPDATE_EVENT = "lumoria-desktop-update";

  function noop() {}

  window.__LUMORIA_DESKTOP__ = {
    pickAdImage: function () {
      return invoke("pick_ad_image");
    },
    showNativeNotification: function (title, body) {
      // Falsy values become ""; anything else goes as is and the command judges it.
      return invoke("show_native_notification", { title: title || "", body: body || "" });
    },
    resetSitePermissions: function () {
      return invoke("reset_site_permissions");
    },
    updaterGetStatus: function () {
      return invoke("updater_get_status");
    },
    updaterCheck: function () {
      return invoke("updater_check");
    },
    updaterDownload: function () {
      return invoke("updater_download");
    },
    updaterInstallRelaunch: function () {
      return invoke("updater_install_relaunch");
    },
    onUpdaterStateChange: function (callback) {
      if (typeof callback !== "function") {
        return noop;
      }
      // Read at each call: only a bridge with an event interface can deliver updates.
      var events = bridge.events;
      if (!events || typeof events.listen !== "function") {
        return noop;
      }
      var pending = Promise.resolve(
        events.listen(UPDATE_EVENT, function (event) {
          callback(event.payload);
        })
      );
      return function unsubscribe() {
        pending.then(function (unlisten) {
          if (typeof unlisten === "function") {
            unlisten();
          }
        });
      };
    },
  };
})();
