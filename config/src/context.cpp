/*
 * Builds the application context the shell starts from. It combines a fixed configuration (one
 * main window, bundle settings, and deep-link and updater plugin settings taken from the settings
 * accessors) with package metadata, icons, the permission table and the asset table.
 * create_context does all of its parsing first: URLs, the version, the permission manifests and
 * the grants resolved for the site origin. Only then does it assign to out, so a parse failure
 * reaches end_thread_abnormally before any field of out changes. context_thread_main takes the
 * context by value and returns it filled.
 */
#include "lumoria/context.hpp"

#include "lumoria/permissions.hpp"
#include "lumoria/settings.hpp"
#include "lumoria/version.hpp"
#include "shell/thread.hpp"

extern const unsigned char lumoria_window_icon_rgba[];
extern const std::size_t lumoria_window_icon_rgba_size;

namespace lumoria {

extern const shell::Image kIconPictures[];  // generated at build time, smallest first
extern const std::size_t kIconPictureCount;

namespace {

// Unwraps a Result. On failure it calls end_thread_abnormally with a message such as "failed to
// parse the package version: " followed by the error text.
template <class T>
T parsed_or_die(shell::Result<T> r, std::string_view what) {
  if (!r) shell::end_thread_abnormally("failed to parse " + std::string(what) + ": " + r.error());
  return std::move(*r);
}

shell::AppConfig build_config() {
  shell::AppConfig c;
  c.product_name = "Lumoria Desktop";
  c.version = std::string(kVersion);
  c.identifier = "com.lumoria.desktop";

  shell::WindowEntry w;
  w.label = "main";
  w.create = false;  // the set-up hook creates it
  w.url = "index.html";
  w.title = "Lumoria";
  w.width = 1320.0;
  w.height = 860.0;
  w.min_width = 960.0;
  w.min_height = 640.0;
  w.center = true;
  w.drag_drop_enabled = false;
  c.app.windows.push_back(std::move(w));
  c.app.with_global_page_api = false;

  // The development URL is the configured home URL, so a malformed value stops here instead of
  // producing a config.
  c.build.dev_url = parsed_or_die(shell::Url::parse(settings::home_url()), "the development URL");
  c.build.frontend_dist = "../dist";

  c.bundle.active = true;
  c.bundle.targets = "all";
  c.bundle.icon = {"icons/icon.icns", "icons/icon.ico", "icons/icon.png"};

  c.plugins.emplace("deep-link", shell::Json{{"desktop", {{"schemes", {"lumoria"}}}}});
  shell::Json updater = shell::Json::object();
  // The {{target}}, {{arch}} and {{current_version}} parts are ordinary text in this string and
  // are appended after the update origin unchanged.
  updater["endpoints"] = shell::Json::array(
      {std::string(settings::update_origin()) + "/desktop/{{target}}/{{arch}}/{{current_version}}"});
  updater["pubkey"] = std::string(settings::updater_pubkey());
  updater["windows"] = shell::Json{{"installMode", "passive"}};
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

}  // namespace

// Width and height are fixed at 32, so the linked pixel array has to have been produced at that
// size.
shell::Image default_window_icon() { return shell::Image{lumoria_window_icon_rgba, 32, 32}; }

void create_context(shell::AppContext& out, const shell::AssetTable& assets) {
  shell::AppConfig config = build_config();
  shell::AssetTable asset_copy = assets;

  shell::PackageMetadata package;
  package.name = "Lumoria Desktop";
  package.version = parsed_or_die(shell::SemVer::parse(kVersion), "the package version");
  package.authors = "Lumoria";
  package.description = "Lumoria Desktop";
  package.short_name = "lumoria_desktop";

  // The manifests are read by build_resolved_grants and then moved into the table, so the grants
  // must be built before that move.
  shell::ManifestMap manifests = parsed_or_die(load_manifest_map(), "the permission catalogue");
  auto site = parsed_or_die(shell::Url::parse(settings::site_origin()), "the service origin");
  shell::ResolvedGrants grants =
      parsed_or_die(build_resolved_grants(manifests, site, settings::dev_origins()), "a permission pattern");
  shell::PermissionTable table = shell::build_permission_table(std::move(manifests), std::move(grants));

  out.config = std::move(config);
  out.package = std::move(package);
  // The optional icon, the tray icon and the plugin scripts are reset, so a context passed in
  // already filled keeps none of its earlier values.
  out.app_icon.reset();
  out.default_window_icon = default_window_icon();
  // Copies every generated icon picture in its stored order.
  out.icon_pictures.assign(kIconPictures, kIconPictures + kIconPictureCount);
  out.tray_icon.reset();
  out.acl = std::move(table);
  out.assets = asset_copy;
  out.asset_ops = &shell::brotli_asset_ops();
  out.plugin_scripts.reset();
}

// Runs create_context on the by-value copy and hands that copy back.
shell::AppContext context_thread_main(shell::AppContext out, const shell::AssetTable& assets) {
  create_context(out, assets);
  return out;
}

}  // namespace lumoria
