#pragma once
// The shape of the built-in configuration record. The client fills it with literals;
// settings it leaves alone keep the defaults below.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/json.hpp"
#include "shell/result.hpp"
#include "shell/semver.hpp"
#include "shell/url.hpp"

namespace shell {

struct WindowEntry {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a path into the embedded assets, or an absolute URL
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool drag_drop_enabled = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool fullscreen = false, transparent = false, maximized = false, always_on_top = false;
  bool always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false;
  bool skip_taskbar = false, incognito = false, zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false, javascript_disabled = false, use_https_scheme = false;
  std::optional<std::string> user_agent, theme, additional_browser_args, proxy_url, background_color,
      data_directory;
  std::optional<bool> devtools;
};

struct AssetProtocolConfig {
  bool enable = false;
  std::vector<std::string> scope;
};

struct SecurityConfig {
  std::optional<std::string> csp, dev_csp;
  bool freeze_prototype = false;
  AssetProtocolConfig asset_protocol;
  std::string pattern = "brownfield";  // plain bridge, no isolation page
  std::vector<std::string> capabilities;
  std::optional<Json> headers;
};

struct AppSection {
  std::vector<WindowEntry> windows;
  SecurityConfig security;
  std::optional<Json> tray_icon;
  bool with_global_page_api = false;
};

struct BuildSection {
  std::optional<Url> dev_url;
  std::optional<std::string> frontend_dist;  // a directory of embedded assets
};

struct BundleSection {
  bool active = false;
  std::string targets = "all";
  std::vector<std::string> icon;
};

struct AppConfig {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  std::unordered_map<std::string, Json> plugins;
};

// The JSON form with camelCase keys; absent settings are left out.
Result<Json> config_to_json(const AppConfig& config);

struct PackageMetadata {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view short_name;
};

// An RGBA image whose pixels live in compiled-in data.
struct Image {
  const unsigned char* rgba = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace shell
