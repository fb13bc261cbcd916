#pragma once
// Everything the client compiles into itself, handed to the shell at start.
#include <optional>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace shell {

struct AppContext {
  AppConfig config;
  PackageMetadata package;
  std::optional<std::vector<unsigned char>> app_icon;
  std::optional<Image> default_window_icon;
  // The same picture drawn at further sizes (pixels borrowed like the default window
  // icon's), smallest first: shown where no theme icon of the identifier's name is
  // installed. Empty: the default window icon alone.
  std::vector<Image> icon_pictures;
  std::optional<Image> tray_icon;
  PermissionTable acl;
  AssetTable assets;
  const AssetOps* asset_ops = nullptr;
  std::optional<std::vector<std::string_view>> plugin_scripts;
};

}  // namespace shell
