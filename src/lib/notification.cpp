#include "lib/notification.hpp"

#include "shell/text.hpp"

namespace lumoria {

shell::Status show_native_notification(const shell::AppHandle& app, std::string_view title, std::string_view body) {
  title = shell::trim_unicode_white_space(title);
  body = shell::trim_unicode_white_space(body);
  if (title.empty() && body.empty()) return {};
  shell::Notification n;
  n.title = std::string(title.empty() ? kDefaultNotificationTitle : title);
  n.body = std::string(body);
  return app.show_notification(n);
}

}  // namespace lumoria
