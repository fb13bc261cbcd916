/*
 * Chooses the application icon: a theme icon named after the configured identifier if the backend
 * has one, else the usable bitmaps or the default window icon, sorted by width.
 */
#include "shell/app_icon.hpp"

#include <algorithm>

#include "shell/backend.hpp"
#include "shell/context.hpp"

namespace shell {

AppIcon choose_app_icon(const AppContext& context, const Backend& backend) {
  AppIcon icon;
  const std::string& name = context.config.identifier;
  if (!name.empty() && backend.has_theme_icon(name)) {
    icon.name = name;
    return icon;
  }
  for (const Image& p : context.icon_pictures)
    if (p.rgba && p.width && p.height) icon.pictures.push_back(p);
  if (icon.pictures.empty() && context.default_window_icon && context.default_window_icon->rgba)
    icon.pictures.push_back(*context.default_window_icon);
  std::stable_sort(icon.pictures.begin(), icon.pictures.end(),
                   [](const Image& a, const Image& b) { return a.width < b.width; });
  return icon;
}

const Image* picture_for(const AppIcon& icon, std::uint32_t size) {
  if (icon.pictures.empty()) return nullptr;
  // Pictures are sorted by width, so this returns the narrowest one at least size wide, or the
  // widest when all are smaller. Example: widths 16, 32, 128 with size 48 give 128.
  for (const Image& p : icon.pictures)
    if (p.width >= size) return &p;
  return &icon.pictures.back();
}

}  // namespace shell
