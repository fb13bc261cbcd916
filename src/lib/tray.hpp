#pragma once
// The tray icon and its menu: home, reset of the site data, support site, quit.
#include "shell/app.hpp"

namespace lumoria {

inline constexpr const char* kTrayId = "lumoria-tray";

// The four menu items in display order.
shell::Menu tray_menu();

// Builds the tray icon with its menu; an error when the shell cannot build it.
shell::Status build_tray(const shell::AppHandle& app);

// Menu events of the whole application; every failure inside is ignored.
void handle_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);

}  // namespace lumoria
