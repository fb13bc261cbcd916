#include "lib/notification.hpp"
#include "shell/desktop_notification.hpp"

#include "shell/text.hpp"

#include "lib/desktop.hpp"
#include "shell/notification.hpp"

namespace lumoria {

shell::Status show_native_notification(const shell::AppHandle& app, std::string_view title, std::string_view body) {
  title = shell::trim_unicode_white_space(title);
  body = shell::trim_unicode_white_space(body);
  if (title.empty() && body.empty()) return {};
  // The application's entry and icon; the service cuts over-long texts to its bound.
  shell::Notification n = shell::app_notification(app);
  n.title = std::string(title.empty() ? kDefaultNotificationTitle : title);
  n.body = std::string(body);
  // A click on it brings the client to the front.
  n.on_click = [weak = std::weak_ptr<shell::AppCore>(app.core())] {
    auto core = weak.lock();
    if (!core) return;
    if (auto window = shell::AppHandle(core).get_window_by_label(kMainWindow)) {
      (void)window->show();
      (void)window->focus();
    }
  };
  return app.show_notification(n);
}

}  // namespace lumoria
