#include "lib/desktop.hpp"
#include "lib/page_script.hpp"
#include "lumoria/settings.hpp"
#include "shell/url.hpp"

namespace lumoria {

shell::NewWindowResponse allow_new_window(const std::string&, const shell::WindowFeatures&) {
  return shell::NewWindowResponse::Allow;
}

shell::Status create_main_window(const shell::AppHandle& app) {
  const shell::WindowEntry* entry = nullptr;
  for (const auto& w : app.config().app.windows) {
    if (w.label == kMainWindow) {
      entry = &w;
      break;
    }
  }
  if (!entry) return shell::fail("window not found");

  auto builder = shell::window_builder_from_config(app, *entry);
  if (!builder) return shell::fail(builder.error());
  builder->user_agent = kUserAgent;
  builder->init_scripts.push_back(page_init_script());
  builder->on_navigation = [](const std::string&) { return true; };
  builder->on_new_window = allow_new_window;
  // The start page only sends the window on to HOME_URL, whose host is looked up
  // meanwhile.
  builder->scripts_on_start_page = false;
  if (auto home = shell::Url::parse(settings::home_url()); home && !home->host().empty())
    builder->prefetch_hosts.push_back(home->host());

  // The shell keeps the window; later uses look it up by its label.
  auto window = app.build_window(std::move(*builder));
  if (!window) return shell::fail(window.error());
  return {};
}

}  // namespace lumoria
