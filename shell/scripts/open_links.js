// Links meant for a new window (target "_blank", or Ctrl/Shift held) leave the web
// view: web URLs, mail and telephone links go to the system's default handler.
// Every other click takes its ordinary course.
(function () {
  "use strict";

  // document.open() re-runs page scripts in the same global: install only once. The
  // mark is an own property that the first run makes permanent, looked up with `in`
  // (syntax: a registered symbol or hasOwnProperty the page may have replaced since); in
  // a fresh document the page has not run yet, so it cannot have set the mark.
  var INSTALLED = "__lumoria_open_links_installed__";
  if (INSTALLED in window) {
    return;
  }

  var bridge = window.__LUMORIA_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return;
  }
  Object.defineProperty(window, INSTALLED, { value: true });

  var invoke = bridge.invoke.bind(bridge);
  var EXTERNAL_PROTOCOLS = ["http:", "https:", "mailto:", "tel:"];

  // Nearest link on the event path; the path also crosses open shadow roots.
  function nearestAnchor(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && node.localName === "a") {
        return node;
      }
    }
    return null;
  }

  function protocolOf(href) {
    try {
      return new URL(href).protocol;
    } catch (_err) {
      return null;
    }
  }

  function onClick(event) {
    // Bubbling phase on window: the page's own handlers have run, so a prevented
    // default means the page took care of the click.
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    var anchor = nearestAnchor(event);
    if (!anchor) {
      return;
    }
    // `href` is the absolute address; SVG links carry an object here and are left alone.
    var href = anchor.href;
    if (typeof href !== "string" || href === "") {
      return;
    }
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    if (EXTERNAL_PROTOCOLS.indexOf(protocolOf(href)) === -1) {
      return;
    }
    event.preventDefault();
    var pending = invoke("plugin:opener|open_url", { url: href });
    if (pending && typeof pending.then === "function") {
      // A refused or failed open is not the page's concern.
      pending.then(undefined, function () {});
    }
  }

  window.addEventListener("click", onClick, false);
})();
