#pragma once
// The enable rule: a non-blank update key and at least one endpoint in the
// configuration's JSON form. Evaluated afresh at every call.
#include "shell/app.hpp"

namespace lumoria::app_updater {

// Never fails, takes no lock, any thread.
bool updater_configured(const shell::AppHandle& app);

}  // namespace lumoria::app_updater
