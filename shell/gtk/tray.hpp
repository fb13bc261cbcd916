#pragma once
// The tray icon: a StatusNotifierItem on the session bus with its menu over
// com.canonical.dbusmenu, or the XEmbed tray where no watcher exists.
#include <memory>

#include "shell/app.hpp"

namespace shell::gtk {

Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayBuilder builder);

}  // namespace shell::gtk
