#pragma once
// The enable rule: a non-blank update key and at least one endpoint in the
// configuration's JSON form. Evaluated afresh at every call.
#include <string_view>

#include "shell/app.hpp"

namespace lumoria::app_updater {

// Never fails, takes no lock, any thread.
bool updater_configured(const shell::AppHandle& app);

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace lumoria::app_updater
