// Sign-in callbacks of the desktop app use the custom scheme "lumoria://localhost/...".
// Inside the client the flow must come back to the service's own https pages, so every
// callback address found in request URLs, request bodies and navigations is rewritten
// onto the service origin before it leaves the page.
(function () {
  "use strict";

  // document.open() runs this again in the same global: wrapped a second time, fetch
  // and XMLHttpRequest would wrap the first wrappers, or a page's own replacements. The
  // mark is an own property that the first run makes permanent, looked up with `in`
  // (syntax, not a built-in the page may have replaced since); in a fresh document the
  // page has not run yet, so it cannot have set the mark.
  var INSTALLED = "__lumoria_oauth_rewriter_installed__";
  if (INSTALLED in window) {
    return;
  }

  // Outside the client (ordinary browser) there is no bridge: leave the page alone.
  if (!window.__LUMORIA_BRIDGE__) {
    return;
  }
  Object.defineProperty(window, INSTALLED, { value: true });

  // The build replaces the token below by a JSON string literal of the service origin
  // (scheme and host, no trailing slash).
  var APP_ORIGIN = __LUMORIA_APP_ORIGIN__;
  var APP_ORIGIN_ENCODED = encodeURIComponent(APP_ORIGIN);

  var CUSTOM_PROTOCOL = "lumoria:";
  var DEFAULT_CALLBACK_PATH = "/fr/sso-callback/desktop";

  // Plain-text callback address; the optional "/desktop" is dropped on rewrite.
  var CALLBACK_PATTERN = /lumoria:\/\/localhost\/(fr|en)\/sso-callback(?:\/desktop)?/g;
  // Percent-encoded scheme and host, as found inside a redirect_uri query value.
  var ENCODED_PATTERN = /lumoria%3A%2F%2Flocalhost/gi;

  function rewriteLumoriaToHttps(text) {
    if (typeof text !== "string" || text === "") {
      return text;
    }
    // Replacer functions, so that no "$" in the origin is read as a replacement pattern.
    return text
      .replace(CALLBACK_PATTERN, function (_match, lang) {
        return APP_ORIGIN + "/" + lang + "/sso-callback";
      })
      .replace(ENCODED_PATTERN, function () {
        return APP_ORIGIN_ENCODED;
      });
  }

  function rewriteNavigationUrl(url) {
    if (typeof url !== "string" || url === "") {
      return url;
    }
    var parsed;
    try {
      parsed = new URL(url, window.location.href);
    } catch (_err) {
      return rewriteLumoriaToHttps(url);
    }
    if (parsed.protocol !== CUSTOM_PROTOCOL) {
      return url;
    }
    var path = parsed.pathname;
    if (path === "") {
      path = DEFAULT_CALLBACK_PATH;
    } else if (path.charAt(0) !== "/") {
      // An opaque path ("lumoria:x", "lumoria:@host") would otherwise run into the
      // origin's host part and leave the service origin.
      path = "/" + path;
    }
    // The custom URL's host is meaningless here and is dropped.
    return APP_ORIGIN + path + parsed.search + parsed.hash;
  }

  function patchFetch() {
    var originalFetch = window.fetch;
    if (typeof originalFetch !== "function") {
      return;
    }
    window.fetch = function fetch(input, init) {
      // Pass on exactly as many arguments as the caller gave.
      var args = Array.prototype.slice.call(arguments);

      if (init && typeof init.body === "string" && init.body !== "") {
        var body = rewriteLumoriaToHttps(init.body);
        if (body !== init.body) {
          // Copy, so the caller's record keeps the body it was given.
          args[1] = Object.assign({}, init, { body: body });
        }
      }

      // A Request carries its address in `url`; a URL object has no such member and
      // passes unchanged.
      var address =
        typeof input === "string" ? input : input !== null && input !== undefined ? input.url : undefined;
      if (typeof address === "string" && address !== "") {
        var rewritten = rewriteLumoriaToHttps(address);
        if (rewritten !== address) {
          args[0] = rewritten;
        }
      }

      return originalFetch.apply(this, args);
    };
  }

  function patchXHR() {
    var XHR = window.XMLHttpRequest;
    var proto = XHR && XHR.prototype;
    if (!proto) {
      return;
    }
    var originalOpen = proto.open;
    var originalSend = proto.send;

    // Same arguments in the same number: open()'s async flag defaults by arity.
    proto.open = function open(method, url) {
      var args = Array.prototype.slice.call(arguments);
      if (typeof url === "string") {
        args[1] = rewriteLumoriaToHttps(url);
      }
      return originalOpen.apply(this, args);
    };

    proto.send = function send(body) {
      var args = Array.prototype.slice.call(arguments);
      if (typeof body === "string") {
        args[0] = rewriteLumoriaToHttps(body);
      }
      return originalSend.apply(this, args);
    };
  }

  function patchLocation() {
    var loc = window.location;
    ["assign", "replace"].forEach(function (name) {
      var original = loc[name];
      if (typeof original !== "function") {
        return;
      }
      var kept = original.bind(loc);
      var wrapper = function (url) {
        // Called without an argument, the engine's own method must still refuse.
        return arguments.length === 0 ? kept() : kept(rewriteNavigationUrl(url));
      };
      try {
        loc[name] = wrapper;
      } catch (_err) {
        // Standard engines make these members read-only; keep the engine's method.
      }
    });
  }

  // Readable by the service's pages; this script never reads it.
  window.__LUMORIA_OAUTH_DESKTOP_CALLBACK_SUFFIX = "/sso-callback";

  // The page object that follows in the same script text must be defined whatever
  // happens here, so a fault while wrapping stays inside this part.
  try {
    patchFetch();
    patchXHR();
    patchLocation();
  } catch (_err) {
    // Leave the page with whatever was installed.
  }
})();
