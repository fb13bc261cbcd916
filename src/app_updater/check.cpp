/*
 * Runs update checks and keeps the shared updater store in step with them. check_for_update sets
 * the store's phase to checking under its lock and emits the status. It then builds an updater
 * from the settings, the program path and the installer type, awaits the check, and records idle,
 * available or an error before emitting again. The start-up and command entry points only wrap
 * that coroutine, and the status command takes a snapshot without changing the store.
 */
#include "app_updater/check.hpp"
#include "shell/runtime.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "app_updater/enable.hpp"
#include "lumoria/settings.hpp"
#include "lumoria/version.hpp"
#include "shell/platform.hpp"

// GCC 12 pairs asio's inlined frame allocation (aligned_alloc) with its operator delete
// and warns wrongly; the pair is asio's own and matched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumoria::app_updater {

shell::Result<shell::Updater> build_updater(const shell::AppHandle& app,
                                            std::optional<shell::InstallerType> installer_type) {
  auto settings = shell::updater_settings(app);
  if (!settings) return shell::fail(settings.error());
  auto program = shell::program_path();
  if (!program) return shell::fail(program.error());
  return shell::updater_from_config(std::move(*settings), kVersion, *program, installer_type);
}

shell::Result<shell::Updater> build_updater(const shell::AppHandle& app) {
  return build_updater(app, shell::parse_installer_type(settings::installer_type()));
}

shell::Task<shell::Result<UpdaterStatus>> check_for_update(shell::AppHandle app) {
  std::shared_ptr<UpdaterStore> store = store_of(app);

  // An unconfigured app gets a disabled snapshot without any change to the phase and without an
  // event.
  if (!updater_configured(app)) co_return status_snapshot(*store, false);

  {
    // The checking phase and the cleared error are published before the updater is built, so
    // listeners see the check start.
    auto g = store->lock_or_stop();
    g->phase = UpdaterPhase::Checking;
    g->error.reset();
  }
  emit_status(app, *store);

  auto updater = build_updater(app);
  if (!updater) {
    set_updater_error(*store, updater.error());
    emit_status(app, *store);
    co_return shell::fail(updater.error());
  }

  // GCC 12 destroys temporaries of a co_await expression twice: make the task first.
  auto checking = shell::check_update(std::move(*updater));
  auto outcome = co_await std::move(checking);

  if (!outcome) {
    set_updater_error(*store, outcome.error());
  } else {
    // Old values leave the store under the lock and are freed after it.
    std::optional<shell::PendingUpdate> old_pending;
    std::optional<shell::PackageBytes> old_bytes;
    auto g = store->lock_or_stop();
    // Any downloaded package is dropped after every successful check, whether or not a release was
    // found.
    old_bytes.swap(g->downloaded_bytes);
    // An empty inner optional means the server offered nothing newer.
    if (!*outcome) {
      g->phase = UpdaterPhase::Idle;
      g->new_version.reset();
      g->notes.reset();
      old_pending.swap(g->pending_update);
    } else {
      shell::PendingUpdate& found = **outcome;
      g->phase = UpdaterPhase::Available;
      g->new_version = found.version;
      g->notes = found.body;
      g->progress_percent.reset();
      old_pending.swap(g->pending_update);
      // The previous pending update was swapped out first, so the new one replaces it and the old
      // one is freed after the guard ends.
      g->pending_update = std::move(found);
    }
  }

  UpdaterStatus answer = status_snapshot(*store, true);
  emit_status(app, *store);
  co_return answer;
}

shell::Task<void> startup_update_check(shell::AppHandle app) {
  // The check runs once after a fixed 3-second delay; its result, an error included, is discarded.
  co_await shell::sleep_for(std::chrono::seconds(3));
  auto check = check_for_update(std::move(app));
  (void)co_await std::move(check);
}

shell::Task<shell::Result<UpdaterStatus>> updater_check(shell::AppHandle app) {
  auto check = check_for_update(std::move(app));
  co_return co_await std::move(check);
}

UpdaterStatus updater_get_status(shell::AppHandle app, UpdaterStore& store) {
  bool enabled = updater_configured(app);
  app = shell::AppHandle();
  try {
    // UpdaterLockPoisoned is the only exception caught here; its message is written and flushed
    // before the process aborts.
    return status_snapshot(store, enabled);
  } catch (const UpdaterLockPoisoned& e) {
    // Nothing on the event-loop thread can carry on past a poisoned store.
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace lumoria::app_updater
