#pragma once
// The web data version marker: when the marker in the local data folder does not hold
// the built-in version, the main window's browsing data is wiped once and the marker
// rewritten.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace lumoria {

inline constexpr std::string_view kAuthUiCacheVersion = "6";
inline constexpr const char* kAuthUiCacheMarker = "auth_ui_cache_version.txt";

// Never fails; every problem inside is silent.
void ensure_auth_ui_cache(const shell::AppHandle& app);

// `text` without Unicode White_Space at either end; none when it is not valid UTF-8.
std::optional<std::string> trim_utf8_white_space(std::string_view text);

}  // namespace lumoria
