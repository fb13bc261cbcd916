#pragma once
// Applications over the real built-in configuration with edited updater settings, on
// the fake backend, and a way to run updater tasks to completion from a test.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app_updater/updater.hpp"
#include "shell/builder.hpp"
#include "shell/runtime.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"
#include "shell/plugins.hpp"
#include "lumoria/version.hpp"

namespace lumoria::test {

inline const shell::AppContext& built_in_context() {
  static const shell::AppContext ctx = [] {
    shell::AssetTable assets = settings::asset_table();
    return context_thread_main(shell::AppContext{}, assets);
  }();
  return ctx;
}

// The built-in context with plugins["updater"] replaced (nullopt: removed).
inline shell::AppContext context_with_updater(std::optional<shell::Json> updater) {
  shell::AppContext ctx = built_in_context();
  ctx.config.plugins.erase("updater");
  if (updater) ctx.config.plugins.emplace("updater", std::move(*updater));
  return ctx;
}

inline shell::Json enabled_settings(std::vector<std::string> endpoints, std::string pubkey = "test-key") {
  shell::Json j = built_in_context().config.plugins.at("updater");
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  return j;
}

struct TestApp {
  std::shared_ptr<shell::fake::FakeBackend> backend = std::make_shared<shell::fake::FakeBackend>();
  std::shared_ptr<app_updater::UpdaterStore> store = std::make_shared<app_updater::UpdaterStore>(std::string(kVersion));
  shell::AppHandle app;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::size_t heard = 0;
  // Off: payloads are counted, not kept (a bench's thousands of events would be its memory).
  bool keep_payloads = true;

  ~TestApp() {
    if (app.valid()) app.runtime().shutdown();
  }

  std::vector<std::string> event_payloads() const {
    std::lock_guard lock(mutex);
    return events;
  }
  std::size_t event_count() const {
    std::lock_guard lock(mutex);
    return heard;
  }
  // Waits until `n` status events have arrived; false on time-out.
  bool wait_events(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return heard >= n; });
  }
};

// Builds the app; `with_plugin` registers the updater plugin (whose set-up can fail).
inline shell::Result<std::unique_ptr<TestApp>> make_app(shell::AppContext ctx, bool with_plugin = true) {
  auto t = std::make_unique<TestApp>();
  shell::Builder b;
  if (with_plugin) b.add_plugin(shell::init_updater_plugin());
  b.manage_state(t->store);
  auto app = b.build(std::move(ctx), t->backend);
  if (!app) return shell::fail(app.error());
  t->app = *app;
  TestApp* raw = t.get();
  auto id = t->app.listen_event(app_updater::kStatusEvent, [raw](const shell::Event& e) {
    {
      std::lock_guard lock(raw->mutex);
      ++raw->heard;
      if (raw->keep_payloads) raw->events.push_back(e.payload);
    }
    raw->cv.notify_all();
  });
  if (!id) return shell::fail(id.error());
  return t;
}

// Runs a task on the app's runtime and waits for its result.
template <class T>
T run_task(const shell::AppHandle& app, shell::Task<T> task) {
  auto fut = asio::co_spawn(app.runtime().executor(), std::move(task), asio::use_future);
  return fut.get();
}

}  // namespace lumoria::test
