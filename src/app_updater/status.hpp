#pragma once
// The status record the page sees, its JSON form, and the store operations every
// updater step uses to read it, record a failure and announce a change.
#include <optional>
#include <string>
#include <string_view>

#include "app_updater/store.hpp"
#include "shell/app.hpp"

namespace lumoria::app_updater {

inline constexpr const char* kStatusEvent = "lumoria-desktop-update";

struct UpdaterStatus {
  bool enabled = false;
  UpdaterPhase phase = UpdaterPhase::Idle;
  std::string current_version;
  std::optional<std::string> new_version;
  std::optional<std::string> notes;
  std::optional<double> progress_percent;
  std::optional<std::string> error;
};

std::string_view serialize_updater_phase(UpdaterPhase phase);
// Compact JSON, keys in the record's order; cannot fail.
std::string serialize_updater_status(const UpdaterStatus& status);
// The number as progressPercent writes it ("null" when not finite).
std::string format_progress_percent(double value);

// A copy of the page-visible fields, taken under the lock.
UpdaterStatus status_snapshot(UpdaterStore& store, bool enabled);
// Phase error with `text`; the downloaded bytes are dropped, everything else stays.
void set_updater_error(UpdaterStore& store, std::string text);
// Sends kStatusEvent with a fresh snapshot; a refused or undelivered event is ignored.
// The caller must not hold the lock.
void emit_status(const shell::AppHandle& app, UpdaterStore& store);

}  // namespace lumoria::app_updater
