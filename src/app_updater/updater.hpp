#pragma once
// The in-app updater as the desktop shell uses it: the store it registers, the enable
// rule for the set-up hook, and the bodies of the four updater commands.
//
//   status query (event-loop thread):  updater_get_status(app, *app.state<UpdaterStore>())
//                                      -> serialize_updater_status(...) is the reply body
//   "updater_check" (as a task):       co_await updater_check(app)
//                                      -> status: serialize_updater_status; error: reject with the text
//   set-up hook, step 4:               if (updater_configured(app)) app.runtime().spawn(startup_update_check(app));
#include <memory>
#include <string>

#include "app_updater/check.hpp"
#include "app_updater/enable.hpp"
#include "app_updater/status.hpp"
#include "app_updater/store.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"

namespace lumoria::app_updater {

// Body of "updater_download": the JSON text of the answer ("null"), or an error code.
shell::Task<shell::Result<std::string>> updater_download(shell::AppHandle app);

// Body of "updater_install_relaunch": does not return on success (the program restarts);
// otherwise an error code or the installer's text.
shell::Task<shell::Result<void>> updater_install_relaunch(shell::AppHandle app, std::shared_ptr<UpdaterStore> store);

}  // namespace lumoria::app_updater
