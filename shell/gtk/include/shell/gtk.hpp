#pragma once
// The real backend: GTK 3 windows with WebKitGTK 4.1 web views, D-Bus tray and
// notifications, GIO for URLs.
#include <memory>
#include <string>

#include "shell/backend.hpp"

namespace shell::gtk {

// Initializes GTK; an error when there is no display. A non-empty `program_id` (the
// application's identifier) becomes the program name and window class, so that
// launchers match the windows with the desktop entry of that name. The HTTP client then
// follows the desktop's proxy settings (use_desktop_proxy_settings).
Result<std::shared_ptr<Backend>> make_backend(const std::string& program_id = {});

// Makes every later HTTP request take its proxy from GIO's default proxy resolver, as
// the web view does. Needs no display.
void use_desktop_proxy_settings();

}  // namespace shell::gtk
