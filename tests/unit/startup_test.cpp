/*
 * Tests how the application is put together and started against a fake backend. The checks cover
 * the order of the client's plugins, the updater store's first state, and the order of plugin
 * initialization and the setup hook. They also cover how a failing plugin and a failing setup hook
 * are reported, and that exit hooks run once. The last test runs a separate probe program built
 * with a broken context. real_context fills an AppContext through create_context using the
 * settings asset table, and the Recorder plugin logs each initialize into a vector the test owns.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <array>
#include <cstdio>
#include <string>

#include "app_updater/store.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"
#include "lib/desktop.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"
#include "lumoria/version.hpp"

namespace {

// Returns a fresh context, so no state carries over between tests.
shell::AppContext real_context() {
  shell::AppContext ctx;
  lumoria::create_context(ctx, lumoria::settings::asset_table());
  return ctx;
}

class Recorder final : public shell::Plugin {
 public:
  // The log is held by reference, so it must outlive the plugin; each test declares its vector
  // before the builder.
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  shell::Status initialize(const shell::AppHandle&) override {
    log_.push_back("init " + name_);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(Startup, RegistersTheFivePluginsInOrder) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  auto app = lumoria::make_builder({"lumoria-desktop"}).build(real_context(), backend);
  ASSERT_TRUE(app) << app.error();
  std::vector<std::string> names = app->plugin_names();
  // The shell's own modules come first; the client's plugins follow in registration order.
  std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"opener", "notification", "deep-link", "updater", "dialog"}));
}

TEST(Startup, RegistersTheUpdaterStoreIdleAtTheRunningVersion) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  auto app = lumoria::make_builder({"lumoria-desktop"}).build(real_context(), backend);
  ASSERT_TRUE(app) << app.error();
  auto store = app->state<lumoria::app_updater::UpdaterStore>();
  ASSERT_NE(store, nullptr);
  // The returned guard keeps the store locked while the fields are read.
  auto fields = store->lock();
  EXPECT_EQ(fields->phase, lumoria::app_updater::UpdaterPhase::Idle);
  EXPECT_EQ(fields->current_version, lumoria::kVersion);
  // Every optional progress field starts empty.
  EXPECT_FALSE(fields->new_version || fields->notes || fields->progress_percent || fields->error ||
               fields->pending_update || fields->downloaded_bytes);
}

TEST(Startup, PluginsAreInitializedInOrderBeforeTheSetupHookRunsOnTheLoop) {
  std::vector<std::string> log;
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  shell::Builder builder;
  builder.add_plugin(std::make_unique<Recorder>("first", log));
  builder.add_plugin(std::make_unique<Recorder>("second", log));
  // exit_app(7) makes run return 7 straight after setup. The log shows that both plugins were
  // initialized before the hook ran on the loop thread.
  builder.setup([&](const shell::AppHandle& app) -> shell::Status {
    log.push_back(app.on_main_thread() ? "setup on loop" : "setup elsewhere");
    app.exit_app(7);
    return {};
  });
  auto code = builder.run(real_context(), backend);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(log, (std::vector<std::string>{"init first", "init second", "setup on loop"}));
}

TEST(Startup, AFailingPluginStopsTheBuildWithItsText) {
  class Failing final : public shell::Plugin {
   public:
    std::string_view name() const override { return "broken"; }
    shell::Status initialize(const shell::AppHandle&) override { return shell::fail("bad settings"); }
  };
  bool setup_ran = false;
  shell::Builder builder;
  builder.add_plugin(std::make_unique<Failing>());
  builder.setup([&](const shell::AppHandle&) -> shell::Status {
    setup_ran = true;
    return {};
  });
  auto code = builder.run(real_context(), std::make_shared<shell::fake::FakeBackend>());
  ASSERT_FALSE(code);
  // The error text wraps the plugin's own message with its name.
  EXPECT_EQ(code.error(), "failed to initialize plugin `broken`: bad settings");
  EXPECT_FALSE(setup_ran);
}

TEST(Startup, AFailingSetupHookEndsTheLoopWithItsMessage) {
  shell::Builder builder;
  // A failing setup hook does not make run fail: run returns exit code 101 and prints the wrapped
  // message to stderr.
  builder.setup([](const shell::AppHandle&) -> shell::Status { return shell::fail("window not found"); });
  testing::internal::CaptureStderr();
  auto code = builder.run(real_context(), std::make_shared<shell::fake::FakeBackend>());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 101);
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: window not found\n");
}

TEST(Startup, TheExitHooksRunOnceInOrderWhenTheLoopEndsOrARestartComes) {
  std::vector<std::string> log;
  shell::Builder builder;
  builder.setup([&](const shell::AppHandle& app) -> shell::Status {
    app.on_exit([&] { log.push_back("first"); });
    app.on_exit([&] { log.push_back("second"); });
    app.exit_app(0);
    return {};
  });
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  auto app = builder.build(real_context(), backend);
  ASSERT_TRUE(app) << app.error();
  // The hooks run in the order they were added once the loop ends.
  ASSERT_TRUE(app->run_app());
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  // What an installer or a restart runs again finds nothing left to do, and a hook that
  // comes too late is not kept.
  app->cleanup_before_exit();
  // A second cleanup runs nothing, and a hook added after cleanup is dropped.
  app->on_exit([&] { log.push_back("late"); });
  app->cleanup_before_exit();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

// The probe program is built with the Linux tests only.
#ifndef _WIN32
struct Outcome {
  int code;
  std::string err;
};

Outcome run_program(const std::string& path) {
  // Redirection order matters: 2>&1 first points stderr at the pipe, then 1>/dev/null moves only
  // stdout away, so the pipe carries just the error output.
  std::string cmd = path + " 2>&1 1>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (p && fgets(buf.data(), buf.size(), p)) out += buf.data();
  int status = p ? pclose(p) : -1;
  // The code is -1 when popen failed or the program did not exit normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Startup, AContextThatFailsToBuildExitsWith101AndNoWindow) {
  // LUMORIA_TEST_BINARY_DIR is supplied by the build, and the probe is expected to sit under it.
  auto r = run_program(std::string(LUMORIA_TEST_BINARY_DIR) + "/tests/startup/broken_context_probe");
  EXPECT_EQ(r.code, 101);
  EXPECT_NE(r.err.find("failed to parse the development URL"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("creating the generated application context failed\n"), std::string::npos) << r.err;
  // The failure must come before any window exists.
  EXPECT_EQ(r.err.find("window created"), std::string::npos) << r.err;
}

#endif

}  // namespace
