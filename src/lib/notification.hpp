#pragma once
// The "show_native_notification" command: a desktop notification outside the web view.
#include <string_view>

#include "shell/app.hpp"

namespace lumoria {

inline constexpr std::string_view kDefaultNotificationTitle = "Lumoria";

// Shows nothing when title and body are both blank; a blank title becomes
// "Lumoria". The facility's error text is passed on.
shell::Status show_native_notification(const shell::AppHandle& app, std::string_view title, std::string_view body);

}  // namespace lumoria
