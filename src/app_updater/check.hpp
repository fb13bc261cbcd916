#pragma once
// The update check, the start-up check and the bodies of the status and check commands.
#include <memory>
#include <optional>

#include "app_updater/status.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"
#include "shell/updater.hpp"

namespace lumoria::app_updater {

// Builds the component's updater from what this program knows of itself: the
// configuration's updater settings, its version (lumoria/version.hpp) and its own file,
// with this build's installer type or the one given.
shell::Result<shell::Updater> build_updater(const shell::AppHandle& app);
shell::Result<shell::Updater> build_updater(const shell::AppHandle& app,
                                            std::optional<shell::InstallerType> installer_type);

// One check: the phase through checking to idle, available or error, two events, and
// the status after the outcome. A failed updater build answers its text as an error.
shell::Task<shell::Result<UpdaterStatus>> check_for_update(shell::AppHandle app);

// Waits 3 seconds, then checks once; the answer goes nowhere.
shell::Task<void> startup_update_check(shell::AppHandle app);

// Body of "updater_check".
shell::Task<shell::Result<UpdaterStatus>> updater_check(shell::AppHandle app);

// Body of "updater_get_status" (event-loop thread): never fails; a poisoned lock ends
// the process.
UpdaterStatus updater_get_status(shell::AppHandle app, UpdaterStore& store);

}  // namespace lumoria::app_updater
