/*
 * Checks how the updater's status becomes JSON and how the store behind it reacts to errors and a
 * poisoned lock. A snapshot taken from an UpdaterStore is serialized with a fixed member order,
 * numbers laid out by format_progress_percent and escaped strings. set_updater_error moves the
 * stored state to the error phase. An exception thrown while a lock_or_stop guard is held poisons
 * the store: later snapshot and error calls throw UpdaterLockPoisoned, while a plain lock still
 * succeeds and reports the flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_updater/status.hpp"

namespace {

using lumoria::app_updater::format_progress_percent;
using lumoria::app_updater::serialize_updater_status;
using lumoria::app_updater::set_updater_error;
using lumoria::app_updater::status_snapshot;
using lumoria::app_updater::UpdaterLockPoisoned;
using lumoria::app_updater::UpdaterPhase;
using lumoria::app_updater::UpdaterStatus;
using lumoria::app_updater::UpdaterStore;

// A new store is idle with only the current version set; the flag passed to status_snapshot
// becomes `enabled`.
TEST(UpdaterStatusJson, FreshStoreDisabledAndEnabled) {
  UpdaterStore store("0.1.0");
  EXPECT_EQ(serialize_updater_status(status_snapshot(store, false)),
            R"({"enabled":false,"phase":"idle","currentVersion":"0.1.0","newVersion":null,"notes":null,"progressPercent":null,"error":null})");
  EXPECT_EQ(serialize_updater_status(status_snapshot(store, true)),
            R"({"enabled":true,"phase":"idle","currentVersion":"0.1.0","newVersion":null,"notes":null,"progressPercent":null,"error":null})");
}

TEST(UpdaterStatusJson, EveryMemberFilledAndEachPhaseWord) {
  const std::pair<UpdaterPhase, const char*> phases[] = {
      {UpdaterPhase::Idle, "idle"},       {UpdaterPhase::Checking, "checking"},   {UpdaterPhase::Available, "available"},
      {UpdaterPhase::Downloading, "downloading"}, {UpdaterPhase::Ready, "ready"}, {UpdaterPhase::Error, "error"}};
  for (auto [phase, word] : phases) {
    // Every optional member is filled, so none is written as null.
    UpdaterStatus s{true, phase, "0.1.0", "0.2.0", "notes", 50.0, "bad"};
    EXPECT_EQ(serialize_updater_status(s), std::string(R"({"enabled":true,"phase":")") + word +
                                               R"(","currentVersion":"0.1.0","newVersion":"0.2.0","notes":"notes","progressPercent":50.0,"error":"bad"})");
  }
}

// Whole numbers keep a ".0" and -0.0 keeps its sign. Plain decimal is used from 1e-5 up to below
// 1e16, and exponent form outside that range. The shortest digits that round-trip are used, e.g.
// 0.1 + 0.2. NaN and infinities become null.
TEST(UpdaterStatusJson, ProgressPercentLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1234.0, "1234.0"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {0.00000025, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {-12.5, "-12.5"},
      {33.333333333333336, "33.333333333333336"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (auto [value, text] : cases) {
    EXPECT_EQ(format_progress_percent(value), text) << value;
    UpdaterStatus s;
    s.current_version = "0.1.0";
    // The same text must appear inside a serialized status, followed by a comma since more members
    // follow.
    s.progress_percent = value;
    EXPECT_NE(serialize_updater_status(s).find(std::string("\"progressPercent\":") + text + ","), std::string::npos);
  }
}

TEST(UpdaterStatusJson, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("\x01\x1f\x0b", 3), R"("\u0001\u001f\u000b")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"slash / and del \x7f", "\"slash / and del \x7f\""},
      {"été — 日本 🙂", "\"été — 日本 🙂\""},
  };
  for (const auto& [text, json] : cases) {
    UpdaterStatus s;
    s.current_version = "0.1.0";
    // error is the last member, so its text is followed by '}'.
    s.error = text;
    s.notes = text;
    std::string out = serialize_updater_status(s);
    EXPECT_NE(out.find("\"notes\":" + json + ","), std::string::npos) << out;
    EXPECT_NE(out.find("\"error\":" + json + "}"), std::string::npos) << out;
  }
}

// The phase and message change, but version, notes, progress and the pending update stay, while
// the downloaded bytes are cleared.
TEST(UpdaterStore, SetErrorKeepsTheFoundReleaseAndDropsTheBytes) {
  UpdaterStore store("0.1.0");
  {
    // The guard's scope closes before set_updater_error, which needs the lock itself.
    auto g = store.lock_or_stop();
    g->phase = UpdaterPhase::Ready;
    g->new_version = "0.2.0";
    g->notes = "n";
    g->progress_percent = 100.0;
    g->pending_update = shell::PendingUpdate{};
    g->pending_update->version = "0.2.0";
    g->downloaded_bytes = std::vector<std::uint8_t>{1, 2, 3};
  }
  set_updater_error(store, "boom");
  auto s = status_snapshot(store, true);
  EXPECT_EQ(serialize_updater_status(s),
            R"({"enabled":true,"phase":"error","currentVersion":"0.1.0","newVersion":"0.2.0","notes":"n","progressPercent":100.0,"error":"boom"})");
  auto g = store.lock_or_stop();
  ASSERT_TRUE(g->pending_update.has_value());
  EXPECT_EQ(g->pending_update->version, "0.2.0");
  EXPECT_FALSE(g->downloaded_bytes.has_value());
}

TEST(UpdaterStore, PoisonedLockStopsInsistingSitesOnly) {
  UpdaterStore store("0.1.0");
  // The exception leaves the guard's scope while the lock is held, which poisons it.
  try {
    auto g = store.lock_or_stop();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(status_snapshot(store, true), UpdaterLockPoisoned);
  EXPECT_THROW(set_updater_error(store, "x"), UpdaterLockPoisoned);
  try {
    status_snapshot(store, true);
  } catch (const UpdaterLockPoisoned& e) {
    // what() names the lock.
    EXPECT_STREQ(e.what(), "updater lock");
  }
  // The lock itself is free again, and the skipping site can still see the flag.
  auto g = store.lock();
  EXPECT_TRUE(g.poisoned());
}

}  // namespace
