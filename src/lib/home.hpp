#pragma once
// Sending the main window to the service's start page, and wiping the web view's site
// data before doing so.
#include <string>

#include "shell/app.hpp"

namespace lumoria {

// "window.location.href = " followed by HOME_URL as a JSON string, nothing after it.
std::string home_script();

// Evaluates the home script in the window, then focuses it; the first failing request
// ends the sequence with its text.
shell::Status navigate_home(shell::Window& window);

// Bodies of "open_lumoria_home" and "reset_site_permissions". Without a window "main"
// they do nothing and succeed.
shell::Status open_lumoria_home(const shell::AppHandle& app);
shell::Status reset_site_permissions(const shell::AppHandle& app);

}  // namespace lumoria
