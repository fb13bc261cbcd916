/*
 * Sends the main window to the configured home URL, then focuses it. It does this by evaluating a
 * script that assigns the URL, as JSON text, to window.location.href. A missing main window counts
 * as success.
 */
#include "lib/home.hpp"

#include "lib/desktop.hpp"
#include "lumoria/settings.hpp"
#include "shell/json.hpp"

namespace lumoria {

std::string home_script() {
  // JSON encoding quotes and escapes the URL, so it cannot end the string literal early.
  return "window.location.href = " + shell::to_json_text(shell::Json(std::string(settings::home_url())));
}

shell::Status navigate_home(shell::Window& window) {
  if (auto s = window.eval_script(home_script()); !s) return s;
  return window.focus();
}

shell::Status open_lumoria_home(const shell::AppHandle& app) {
  auto window = app.get_window_by_label(kMainWindow);
  if (!window) return {};
  return navigate_home(*window);
}

shell::Status reset_site_permissions(const shell::AppHandle& app) {
  auto window = app.get_window_by_label(kMainWindow);
  if (!window) return {};
  // Only the hand-over is checked; the clearing itself finishes in the background.
  if (auto s = window->clear_browsing_data(); !s) return s;
  return navigate_home(*window);
}

}  // namespace lumoria
