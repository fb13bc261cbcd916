#pragma once
// The shell's plugins. Each is registered by name; pages reach its commands as
// "plugin:<name>|<command>".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace shell {

// "opener": opens URLs with the system's default handler; with `open_links_on_click`
// it also puts the link-click interception script into every page.
std::unique_ptr<Plugin> init_opener_plugin(bool open_links_on_click);
// "notification": desktop notifications.
std::unique_ptr<Plugin> init_notification_plugin();
// "deep-link": reads a start-up link of a configured scheme from the command line.
std::unique_ptr<Plugin> init_deep_link_plugin();
// "updater": the self-update component, configured from plugins.updater.
std::unique_ptr<Plugin> init_updater_plugin();
// "dialog": message boxes and file dialogs.
std::unique_ptr<Plugin> init_dialog_plugin();

// The deep-link plugin's current links (a copy), or none when nothing was stored.
Result<std::optional<std::vector<std::string>>> get_current_deep_links(const AppHandle& app);

}  // namespace shell
