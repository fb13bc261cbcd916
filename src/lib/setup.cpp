#include "app_updater/updater.hpp"
#include "shell/runtime.hpp"
#include "lib/deep_links.hpp"
#include "lib/desktop.hpp"
#include "lib/tray.hpp"
#include "lib/web_data_marker.hpp"
#include "shell/plugins.hpp"

namespace lumoria {

shell::Status setup_app(const shell::AppHandle& app) {
  // 1. The main window on the start page.
  if (auto status = create_main_window(app); !status) return status;

  // 2. Web data marker; it never fails.
  ensure_auth_ui_cache(app);

  // 3. Tray icon and menu.
  if (auto status = build_tray(app); !status) return status;

  // 4. Start-up update check, only when the updater is configured; nothing waits for it.
  shell::AppHandle clone = app;
  if (app_updater::updater_configured(clone)) clone.runtime().spawn(app_updater::startup_update_check(clone));

  // 5. Deep links announced while running. The subscription lives as long as the
  // application; it holds the application weakly so that it does not keep it alive.
  std::weak_ptr<shell::AppCore> weak = app.core();
  (void)app.listen_event("deep-link://new-url", [weak](const shell::Event& event) {
    if (auto core = weak.lock()) on_deep_link_url(shell::AppHandle(core), event);
  });

  // 6. The links the process was started with: handled here once, never through the
  // event, which went out before step 5 subscribed.
  if (auto links = shell::get_current_deep_links(app); links && *links) handle_deep_links(app, **links);

  return {};
}

}  // namespace lumoria
