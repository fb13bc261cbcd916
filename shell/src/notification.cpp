#include "shell/notification.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/app.hpp"

namespace shell {

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  if (max_bytes < kEllipsis.size()) return {};
  std::size_t end = max_bytes - kEllipsis.size();
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

Notification app_notification(const AppHandle& app) {
  Notification n;
  n.app_id = app.config().identifier;
  // By name where the theme has it: a picture would be shown in its place.
  const AppIcon& icon = app.app_icon();
  if (!icon.name.empty())
    n.icon_name = icon.name;
  else if (const Image* picture = picture_for(icon, kNotificationPictureSize))
    n.icon = *picture;
  return n;
}

}  // namespace shell
