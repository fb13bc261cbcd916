#pragma once
// The updater's status store: the one piece of shared mutable state of the updater.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/package_bytes.hpp"
#include "shell/updater.hpp"

namespace lumoria::app_updater {

enum class UpdaterPhase : std::uint8_t { Idle, Checking, Available, Downloading, Ready, Error };

struct StoreFields {
  UpdaterPhase phase = UpdaterPhase::Idle;
  std::string current_version;
  std::optional<std::string> new_version;
  std::optional<std::string> notes;
  std::optional<double> progress_percent;
  std::optional<std::string> error;
  std::optional<shell::PendingUpdate> pending_update;
  std::optional<shell::PackageBytes> downloaded_bytes;
};

// Raised inside an updater task that finds the lock poisoned; the task run time ends
// that task alone. Never crosses into code that does not expect it.
class UpdaterLockPoisoned : public std::runtime_error {
 public:
  UpdaterLockPoisoned() : std::runtime_error("updater lock") {}
};

class UpdaterStore {
 public:
  explicit UpdaterStore(std::string current_version) { fields_.current_version = std::move(current_version); }

  // Locked access; the guard marks the lock poisoned when a holder unwinds with it.
  class Guard {
   public:
    explicit Guard(UpdaterStore& s) : store_(s), lock_(s.mutex_), entry_exceptions_(std::uncaught_exceptions()) {}
    // With `insist`, a poisoned lock stops the caller with UpdaterLockPoisoned (the lock
    // is released on the way out).
    Guard(UpdaterStore& s, bool insist) : Guard(s) {
      if (insist && store_.poisoned_) throw UpdaterLockPoisoned();
    }
    ~Guard() {
      if (std::uncaught_exceptions() > entry_exceptions_) store_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    StoreFields* operator->() { return &store_.fields_; }
    StoreFields& operator*() { return store_.fields_; }
    bool poisoned() const { return store_.poisoned_; }

   private:
    UpdaterStore& store_;
    std::lock_guard<std::mutex> lock_;
    int entry_exceptions_;
  };

  // Locks without looking at the poisoned flag (the download's per-chunk write, which
  // skips itself at a poisoned lock).
  Guard lock() { return Guard(*this); }
  // Locks and insists on an unpoisoned lock: every other site.
  Guard lock_or_stop() { return Guard(*this, true); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  StoreFields fields_;
};

// A missing store is a programming error; it ends the task that meets it.
class MissingStore : public std::logic_error {
 public:
  MissingStore()
      : std::logic_error("state() called before manage() for lumoria_desktop_lib::app_updater::UpdaterStore") {}
};

// The process's one store from the shell's managed state.
inline std::shared_ptr<UpdaterStore> store_of(const shell::AppHandle& app) {
  auto store = app.state<UpdaterStore>();
  if (!store) throw MissingStore();
  return store;
}

}  // namespace lumoria::app_updater
