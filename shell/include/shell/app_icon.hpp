#pragma once
// The application's icon as its windows, tray and notifications show it: the installed
// theme icon by name, which the desktop draws sharp at every size in its own theme; or,
// where none is installed (a run from the build tree), the compiled-in pictures.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/config.hpp"

namespace shell {

struct AppContext;
class Backend;

struct AppIcon {
  std::string name;             // the theme icon's name; empty when none is installed
  std::vector<Image> pictures;  // without a name: the picture at each size, smallest first
};

// The identifier's theme icon when the backend has one installed, else the context's
// pictures (its default window icon when it has no others). On the loop thread: a
// backend's theme belongs to it.
AppIcon choose_app_icon(const AppContext& context, const Backend& backend);

// The picture to show at `size` pixels: the smallest one at least that big, else the
// biggest, so that a picture is never scaled up where a bigger one exists. Null: none.
const Image* picture_for(const AppIcon& icon, std::uint32_t size);

// A notification's picture, where no theme icon is named: notification services draw
// theirs at up to this many pixels.
inline constexpr std::uint32_t kNotificationPictureSize = 64;

}  // namespace shell
