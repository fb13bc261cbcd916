#include "lib/notification.hpp"

#include <array>

#include "lib/desktop.hpp"
#include "shell/notification.hpp"

namespace lumoria {

namespace {

// Every White_Space character, UTF-8 encoded. Each starts with an ASCII or lead byte,
// so matching the encoded form at either end never splits another character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::size_t white_prefix(std::string_view s) {
  for (auto w : kWhiteSpace)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t white_suffix(std::string_view s) {
  for (auto w : kWhiteSpace)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

shell::Status show_native_notification(const shell::AppHandle& app, std::string_view title, std::string_view body) {
  title = trim_white_space(title);
  body = trim_white_space(body);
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
