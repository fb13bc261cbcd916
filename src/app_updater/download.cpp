// "updater_download" and the download task.
#include "app_updater/download.hpp"
#include "shell/runtime.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "app_updater/enable.hpp"
#include "app_updater/status.hpp"
#include "app_updater/updater.hpp"
#include "shell/update_download.hpp"

// GCC 12 pairs asio's inlined frame allocation (aligned_alloc) with its operator delete
// and warns wrongly; the pair is asio's own and matched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumoria::app_updater {

namespace {

// plugins.updater.pubkey of the configuration; an absent key fails at the signature check.
std::string configured_pubkey(const shell::AppHandle& app) {
  const auto& json = app.config_json();
  if (!json) return {};
  const shell::Json* key = shell::json_pointer(*json, "/plugins/updater/pubkey");
  return key && key->is_string() ? key->get<std::string>() : std::string();
}

}  // namespace

std::optional<double> download_progress(std::uint64_t received, std::optional<std::uint64_t> announced) {
  if (!announced) return std::nullopt;
  if (*announced == 0) return 0.0;
  return static_cast<double>(received) / static_cast<double>(*announced) * 100.0;
}

void DownloadProgressReporter::operator()(std::size_t chunk_len, std::optional<std::uint64_t> announced) {
  received_ += chunk_len;
  std::optional<double> progress = download_progress(received_, announced);
  auto store = store_of(app_);
  {
    auto g = store->lock();
    if (!g.poisoned()) g->progress_percent = progress;
  }
  emit_status(app_, *store);
}

shell::Task<void> download_update_task(shell::AppHandle app) {
  auto store = store_of(app);
  std::optional<shell::PendingUpdate> update;
  {
    auto g = store->lock_or_stop();
    update.swap(g->pending_update);
  }
  if (!update) {
    set_updater_error(*store, "no_pending_update");
    emit_status(app, *store);
    co_return;
  }

  // The task is made in its own statement: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto download = shell::download_update(*update, configured_pubkey(app), DownloadProgressReporter(app));
  auto result = co_await std::move(download);

  store = store_of(app);
  // Values the store held before are released after the lock.
  std::optional<shell::PendingUpdate> old_pending;
  std::optional<shell::PackageBytes> old_bytes;
  if (result) {
    auto g = store->lock_or_stop();
    g->phase = UpdaterPhase::Ready;
    g->progress_percent = 100.0;
    old_bytes.swap(g->downloaded_bytes);
    g->downloaded_bytes = std::move(*result);
    old_pending.swap(g->pending_update);
    g->pending_update = std::move(update);
  } else {
    set_updater_error(*store, result.error());
    auto g = store->lock_or_stop();
    old_pending.swap(g->pending_update);
    g->pending_update = std::move(update);
  }
  emit_status(app, *store);
}

shell::Task<shell::Result<std::string>> updater_download(shell::AppHandle app) {
  if (!updater_configured(app)) co_return shell::fail("updater_disabled");
  auto store = store_of(app);

  const char* refusal = nullptr;
  std::optional<shell::PackageBytes> old_bytes;
  std::optional<std::string> old_error;
  {
    // Phase and pending update are tested and set in one hold, so of two calls only
    // one is admitted.
    auto g = store->lock_or_stop();
    if (g->phase == UpdaterPhase::Available || g->phase == UpdaterPhase::Error) {
      if (!g->pending_update) {
        refusal = "no_pending_update";
      } else {
        g->phase = UpdaterPhase::Downloading;
        g->progress_percent = 0.0;
        old_error.swap(g->error);
        old_bytes.swap(g->downloaded_bytes);
      }
    } else {
      refusal = "no_update_available";
    }
  }
  if (refusal) co_return shell::fail(refusal);

  emit_status(app, *store);
  store.reset();
  app.runtime().spawn(download_update_task(app));
  co_return std::string("null");
}

}  // namespace lumoria::app_updater
