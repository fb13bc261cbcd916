#include "lib/tray.hpp"

#include "lib/desktop.hpp"
#include "lib/home.hpp"
#include "lumoria/settings.hpp"

namespace lumoria {

shell::Menu tray_menu() {
  return shell::Menu{{
      {"open", "Open Lumoria", true, std::nullopt},
      {"reset-permissions", "Reset microphone/notification permissions", true, std::nullopt},
      {"support", "Support", true, std::nullopt},
      {"quit", "Quit Lumoria", true, std::nullopt},
  }};
}

shell::Status build_tray(const shell::AppHandle& app) {
  shell::TrayBuilder builder;
  builder.id = kTrayId;
  builder.tooltip = "Lumoria";
  builder.menu = tray_menu();
  builder.on_menu_event = handle_tray_menu_event;
  // The shell keeps the icon until the application exits.
  auto tray = app.build_tray_icon(std::move(builder));
  if (!tray) return shell::fail(tray.error());
  return {};
}

void handle_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "support") {
    (void)app.open_url(settings::support_url());
    return;
  }
  if (id == "quit") {
    app.exit_app(0);
    return;
  }
  auto window = app.get_window_by_label(kMainWindow);
  if (!window) return;
  if (id == "open") {
    (void)navigate_home(*window);
  } else if (id == "reset-permissions") {
    // Home also when the clear request failed.
    (void)window->clear_browsing_data();
    (void)navigate_home(*window);
  } else {
    // Any other id, also from other menus of the application, brings the window up.
    (void)window->show();
    (void)window->focus();
  }
}

}  // namespace lumoria
