#pragma once
// The download task that "updater_download" starts, its per-chunk progress report, and
// the install command's body with its install and restart steps as parameters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "app_updater/store.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"
#include "shell/update_install.hpp"
#include "shell/updater.hpp"

namespace lumoria::app_updater {

// count / length * 100, division first; none without a length, 0 for a length of 0.
std::optional<double> download_progress(std::uint64_t received, std::optional<std::uint64_t> announced);

// The per-chunk callback: counts the bytes, writes the progress (skipped at a poisoned
// lock) and sends one status event.
class DownloadProgressReporter {
 public:
  explicit DownloadProgressReporter(shell::AppHandle app) : app_(std::move(app)) {}
  void operator()(std::size_t chunk_len, std::optional<std::uint64_t> announced);
  std::uint64_t received() const { return received_; }

 private:
  shell::AppHandle app_;
  std::uint64_t received_ = 0;
};

// Takes the pending update, downloads and verifies it, records ready or error, always
// puts the update back, and sends one final event.
shell::Task<void> download_update_task(shell::AppHandle app);

// The install step (the component's install_update) and the restart, as the command
// uses them; tests put their own in.
using InstallStep = std::function<shell::InstallStatus(const shell::PendingUpdate&, std::span<const std::uint8_t>)>;
using RestartStep = std::function<void(const shell::AppHandle&)>;

// The body of "updater_install_relaunch" with its steps given. When `restart` returns
// (only a test's does), the body answers success.
shell::Task<shell::Result<void>> install_relaunch_with(shell::AppHandle app, std::shared_ptr<UpdaterStore> store,
                                                       InstallStep install, RestartStep restart);

}  // namespace lumoria::app_updater
