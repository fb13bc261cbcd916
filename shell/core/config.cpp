/*
 * Turns the built-in AppConfig record into its JSON form with camelCase keys. config_to_json
 * builds the top-level object and hands each window entry and the security section to helpers in
 * the anonymous namespace. Optional settings go through put_opt, so an absent value leaves its key
 * out. A Json::exception thrown while building becomes a failed Result carrying its message.
 */
#include "shell/config.hpp"

namespace shell {

namespace {

// An empty optional writes nothing, so the key is missing rather than null: a window with no x
// gets no "x" key at all.
template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

Json window_to_json(const WindowEntry& w) {
  Json j = Json::object();
  j["label"] = w.label;
  j["create"] = w.create;
  j["url"] = w.url;
  j["title"] = w.title;
  j["width"] = w.width;
  j["height"] = w.height;
  put_opt(j, "minWidth", w.min_width);
  put_opt(j, "minHeight", w.min_height);
  put_opt(j, "maxWidth", w.max_width);
  put_opt(j, "maxHeight", w.max_height);
  put_opt(j, "x", w.x);
  put_opt(j, "y", w.y);
  j["center"] = w.center;
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["shadow"] = w.shadow;
  j["fullscreen"] = w.fullscreen;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["alwaysOnTop"] = w.always_on_top;
  j["alwaysOnBottom"] = w.always_on_bottom;
  j["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
  j["contentProtected"] = w.content_protected;
  j["skipTaskbar"] = w.skip_taskbar;
  j["incognito"] = w.incognito;
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = w.browser_extensions_enabled;
  j["javascriptDisabled"] = w.javascript_disabled;
  j["useHttpsScheme"] = w.use_https_scheme;
  put_opt(j, "userAgent", w.user_agent);
  put_opt(j, "theme", w.theme);
  put_opt(j, "additionalBrowserArgs", w.additional_browser_args);
  put_opt(j, "proxyUrl", w.proxy_url);
  put_opt(j, "backgroundColor", w.background_color);
  put_opt(j, "dataDirectory", w.data_directory);
  put_opt(j, "devtools", w.devtools);
  return j;
}

Json security_to_json(const SecurityConfig& s) {
  Json j = Json::object();
  // Unlike put_opt, csp and devCsp are always written, with an absent value becoming JSON null.
  j["csp"] = s.csp ? Json(*s.csp) : Json();
  j["devCsp"] = s.dev_csp ? Json(*s.dev_csp) : Json();
  j["freezePrototype"] = s.freeze_prototype;
  j["assetProtocol"] = Json{{"enable", s.asset_protocol.enable}, {"scope", s.asset_protocol.scope}};
  // The pattern string is nested under "use", giving {"use": "brownfield"} by default.
  j["pattern"] = Json{{"use", s.pattern}};
  j["capabilities"] = s.capabilities;
  // As with csp, an absent headers value is written as null rather than left out.
  j["headers"] = s.headers ? *s.headers : Json();
  return j;
}

}  // namespace

Result<Json> config_to_json(const AppConfig& c) {
  try {
    Json j = Json::object();
    put_opt(j, "$schema", c.schema);
    put_opt(j, "productName", c.product_name);
    put_opt(j, "mainBinaryName", c.main_binary_name);
    put_opt(j, "version", c.version);
    j["identifier"] = c.identifier;
    Json app = Json::object();
    Json windows = Json::array();
    // Windows keep their listed order in the array.
    for (const auto& w : c.app.windows) windows.push_back(window_to_json(w));
    app["windows"] = std::move(windows);
    app["security"] = security_to_json(c.app.security);
    if (c.app.tray_icon) app["trayIcon"] = *c.app.tray_icon;
    app["withGlobalPageApi"] = c.app.with_global_page_api;
    j["app"] = std::move(app);
    // "build" is always present, even as an empty object when neither devUrl nor frontendDist is
    // set.
    Json build = Json::object();
    // The dev URL is written as its href text.
    if (c.build.dev_url) build["devUrl"] = c.build.dev_url->href();
    if (c.build.frontend_dist) build["frontendDist"] = *c.build.frontend_dist;
    j["build"] = std::move(build);
    j["bundle"] = Json{{"active", c.bundle.active}, {"targets", c.bundle.targets}, {"icon", c.bundle.icon}};
    Json plugins = Json::object();
    for (const auto& [name, value] : c.plugins) plugins[name] = value;
    j["plugins"] = std::move(plugins);
    return j;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace shell
