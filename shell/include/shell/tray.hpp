#pragma once
// The tray icon, its menu and the menu's events.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/config.hpp"

namespace shell {

class AppHandle;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct MenuEvent {
  std::string id;
};
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;

struct TrayBuilder {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<Image> icon;  // none: the context's default window icon
  std::optional<Menu> menu;
  MenuEventHandler on_menu_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
};

}  // namespace shell
