/*
 * Turns the updater store into what the page sees. status_snapshot copies the visible fields under
 * the lock, serialize_updater_status writes them as compact JSON, and emit_status joins the two
 * with the enable rule and sends the event. set_updater_error records a failure and drops any
 * downloaded package.
 */
#include "app_updater/status.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app_updater/enable.hpp"
#include "shell/text.hpp"

namespace lumoria::app_updater {

namespace {

void put_string(std::string& out, std::string_view s) {
  out += '"';
  shell::append_json_escaped(out, s);
  out += '"';
}

void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

std::string_view serialize_updater_phase(UpdaterPhase phase) {
  switch (phase) {
    case UpdaterPhase::Idle: return "idle";
    case UpdaterPhase::Checking: return "checking";
    case UpdaterPhase::Available: return "available";
    case UpdaterPhase::Downloading: return "downloading";
    case UpdaterPhase::Ready: return "ready";
    case UpdaterPhase::Error: return "error";
  }
  // Reached only for a value outside the enum's named cases.
  return "error";
}

std::string format_progress_percent(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out = std::signbit(value) ? "-" : "";
  // Zero keeps its sign, so -0.0 writes "-0.0".
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits in scientific form, e.g. "1.25e+01".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  auto n = static_cast<int>(digits.size());

  // Plain notation for exponents -5 to 15. 12.5 gives digits "125" and exp 1, so "12.5". 100 gives
  // "1" and exp 2, padded to "100.0". 0.001 gives exp -3, so "0.001".
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    if (n <= exp + 1) return out + digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0') + ".0";
    return out + digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
  }
  // Other exponents keep scientific form with the exponent unpadded: to_chars gives "1e-07", which
  // becomes "1e-7".
  out += digits[0];
  if (n > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exp));
  return out;
}

std::string serialize_updater_status(const UpdaterStatus& s) {
  std::string out;
  out.reserve(160);
  out += "{\"enabled\":";
  out += s.enabled ? "true" : "false";
  out += ",\"phase\":";
  put_string(out, serialize_updater_phase(s.phase));
  out += ",\"currentVersion\":";
  put_string(out, s.current_version);
  out += ",\"newVersion\":";
  put_optional(out, s.new_version);
  out += ",\"notes\":";
  put_optional(out, s.notes);
  out += ",\"progressPercent\":";
  out += s.progress_percent ? format_progress_percent(*s.progress_percent) : "null";
  out += ",\"error\":";
  put_optional(out, s.error);
  out += '}';
  return out;
}

UpdaterStatus status_snapshot(UpdaterStore& store, bool enabled) {
  UpdaterStatus s;
  s.enabled = enabled;
  // All fields come from one hold of the lock, so the copy is consistent; a poisoned lock throws
  // UpdaterLockPoisoned here.
  auto g = store.lock_or_stop();
  s.phase = g->phase;
  s.current_version = g->current_version;
  s.new_version = g->new_version;
  s.notes = g->notes;
  s.progress_percent = g->progress_percent;
  s.error = g->error;
  return s;
}

void set_updater_error(UpdaterStore& store, std::string text) {
  // Declared before the guard so the package is swapped out under the lock but freed only after
  // the guard has released it.
  std::optional<shell::PackageBytes> dropped;
  auto g = store.lock_or_stop();
  g->phase = UpdaterPhase::Error;
  g->error = std::move(text);
  dropped.swap(g->downloaded_bytes);
}

void emit_status(const shell::AppHandle& app, UpdaterStore& store) {
  // The enable rule is read afresh for each event, so the enabled flag follows the current
  // configuration.
  bool enabled = updater_configured(app);
  auto status = status_snapshot(store, enabled);
  (void)app.emit_event(kStatusEvent, serialize_updater_status(status));
}

}  // namespace lumoria::app_updater
