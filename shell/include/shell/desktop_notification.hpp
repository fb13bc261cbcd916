#pragma once
// A desktop notification as a backend shows it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/config.hpp"

namespace shell {

struct Notification {
  std::string title;
  std::string body;
  std::uint32_t id = 0;           // the service's id once shown
  std::uint32_t replaces_id = 0;  // an earlier notification this one takes the place of
  std::string app_id;             // the desktop entry it belongs to
  std::string icon_name;      // a theme icon the service draws (empty: none)
  std::optional<Image> icon;  // a picture, which services show in place of the named icon
  // On the event-loop thread: the user clicked it; it was closed (dismissed, expired or
  // closed by us). At most one of each per notification.
  std::function<void()> on_click;
  std::function<void()> on_close;
};

}  // namespace shell
