// "updater_install_relaunch": takes the verified package out of the store, installs it
// and restarts into the new version.
#include <utility>

#include "app_updater/download.hpp"
#include "shell/runtime.hpp"
#include "app_updater/updater.hpp"
#include "shell/update_install.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumoria::app_updater {

shell::Task<shell::Result<void>> install_relaunch_with(shell::AppHandle app, std::shared_ptr<UpdaterStore> store,
                                                       InstallStep install, RestartStep restart) {
  const char* refusal = nullptr;
  std::optional<shell::PendingUpdate> update;
  std::optional<shell::PackageBytes> bytes;
  {
    // The phase test and both takes in one hold: of two calls only one gets the package.
    auto g = store->lock_or_stop();
    if (g->phase != UpdaterPhase::Ready) {
      refusal = "update_not_ready";
    } else {
      update.swap(g->pending_update);
      if (!update) {
        refusal = "no_pending_update";
      } else {
        bytes.swap(g->downloaded_bytes);
        if (!bytes) {
          refusal = "no_downloaded_bytes";
          update.reset();
        }
      }
    }
  }
  if (refusal) co_return shell::fail(refusal);

  // No error is recorded and no event sent: a failure reaches the page as the rejection.
  // A package that cannot be used here is let go, so the next call is refused instead of
  // trying it again. A good package that this machine refused (its folder, its disk) goes
  // back for another try once that is put right, unless a check has moved the store on.
  auto installed = install(*update, bytes->bytes());
  if (!installed) {
    if (installed.error().retry) {
      auto g = store->lock_or_stop();
      if (g->phase == UpdaterPhase::Ready && !g->pending_update && !g->downloaded_bytes) {
        g->pending_update = std::move(update);
        g->downloaded_bytes = std::move(bytes);
      }
    }
    co_return shell::fail(std::move(installed.error().text));
  }
  store.reset();
  bytes.reset();
  update.reset();
  restart(app);
  co_return shell::ok();
}

shell::Task<shell::Result<void>> updater_install_relaunch(shell::AppHandle app, std::shared_ptr<UpdaterStore> store) {
  // restart_app re-executes the program file recorded at start, which the install step
  // has just replaced, so the program comes back as the new version.
  // What a Windows installer is started with: the configured mode and extra arguments, and
  // the program's own arguments for the new version.
  shell::InstallOptions options;
  if (const auto& config = app.config_json()) {
    if (const shell::Json* settings = shell::json_pointer(*config, "/plugins/updater"))
      options.windows = shell::windows_install_settings(*settings);
  }
  if (app.args().size() > 1) options.program_args.assign(app.args().begin() + 1, app.args().end());
  options.before_exit = [app] { app.cleanup_before_exit(); };
  auto install = install_relaunch_with(
      std::move(app), std::move(store),
      [options = std::move(options)](const shell::PendingUpdate&, std::span<const std::uint8_t> package) {
        return shell::install_update(package, options);
      },
      [](const shell::AppHandle& a) {
        // A new version that cannot be started gives way to the old one, kept beside it.
        (void)a.try_restart_app();  // returns only when the new version did not start
        (void)shell::restore_previous_program(a.program_path());
        a.restart_app();
      });
  co_return co_await std::move(install);
}

}  // namespace lumoria::app_updater
