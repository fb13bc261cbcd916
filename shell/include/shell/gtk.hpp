#pragma once
// The real backend: GTK 3 windows with WebKitGTK 4.1 web views, D-Bus tray and
// notifications, GIO for URLs.
#include <memory>

#include "shell/backend.hpp"

namespace shell::gtk {

// Initializes GTK; an error when there is no display.
Result<std::shared_ptr<Backend>> make_backend();

}  // namespace shell::gtk
