#pragma once
// Desktop notifications as the shell sends them: the application's identity and icon, and
// the bound on what a page's texts may put on the session bus.
#include <cstddef>
#include <string>
#include <string_view>

#include "shell/desktop_notification.hpp"

namespace shell {

class AppHandle;

// Bytes of UTF-8, the ellipsis included; a message over the bus's limit would make the
// bus drop the connection.
inline constexpr std::size_t kNotificationTitleMax = 1024;
inline constexpr std::size_t kNotificationBodyMax = 64 * 1024;

// `text` when it fits in `max_bytes`, else its longest prefix that ends on a character
// boundary and leaves room for "…" (U+2026), followed by "…".
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);

// A notification carrying the application's desktop entry and icon.
Notification app_notification(const AppHandle& app);

}  // namespace shell
