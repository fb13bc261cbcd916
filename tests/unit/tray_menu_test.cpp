/*
 * Tests the tray built by build_tray and the menu handler handle_tray_menu_event against the fake
 * backend. The fixture builds an app, adopts the current thread and creates a "main" window. That
 * window records each request as text: "eval:" plus a script, "show", "focus" or "clear". Menu ids
 * are matched exactly. "open" runs the home script and then focuses, "reset-permissions" clears
 * first, "support" opens the support URL, "quit" ends the loop with code 0, and any other id shows
 * and focuses the window. Failures inside the handler are swallowed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/home.hpp"
#include "shell/builder.hpp"
#include "shell/runtime.hpp"
#include "lib/tray.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"

namespace {

using Strings = std::vector<std::string>;

shell::AppContext real_context() {
  shell::AppContext ctx;
  lumoria::create_context(ctx, lumoria::settings::asset_table());
  return ctx;
}

// The request text the fake window records when the home script is evaluated.
std::string home_eval() { return "eval:" + lumoria::home_script(); }

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::Builder().build(real_context(), backend);
    ASSERT_TRUE(built) << built.error();
    app = *built;
    // The thread is adopted after the build and before the window is created, so the window calls
    // that follow run from this thread.
    backend->adopt_current_thread();
    shell::WindowBuilder wb;
    wb.entry.label = "main";
    ASSERT_TRUE(app.build_window(std::move(wb)));
    window = backend->window("main");
    ASSERT_NE(window, nullptr);
  }

  // Calls the handler directly with a menu event carrying only this id, without going through the
  // tray.
  void choose(const std::string& id) { lumoria::handle_tray_menu_event(app, {id}); }

  std::shared_ptr<shell::fake::FakeBackend> backend = std::make_shared<shell::fake::FakeBackend>();
  shell::AppHandle app;
  std::shared_ptr<shell::fake::FakeWindow> window;
};

TEST_F(TrayMenu, BuildsTheFourItemsInOrderWithTooltipAndHandler) {
  ASSERT_TRUE(lumoria::build_tray(app));
  auto tray = backend->tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->builder.id, "lumoria-tray");
  EXPECT_EQ(tray->builder.tooltip, "Lumoria");
  ASSERT_TRUE(tray->builder.menu);
  const auto& items = tray->builder.menu->items;
  ASSERT_EQ(items.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"open", "Open Lumoria"},
      {"reset-permissions", "Reset microphone/notification permissions"},
      {"support", "Support"},
      {"quit", "Quit Lumoria"},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].id, expected[i].first);
    EXPECT_EQ(items[i].text, expected[i].second);
    EXPECT_TRUE(items[i].enabled) << items[i].id;
    EXPECT_EQ(items[i].accelerator, std::nullopt) << items[i].id;
  }
  // The handler hears menu events of the whole application.
  ASSERT_TRUE(tray->builder.on_menu_event);
  // An event dispatched through the app reaches the tray's handler, even though it did not come
  // from the tray menu.
  app.dispatch_menu_event({"open"});
  EXPECT_EQ(window->requests(), (Strings{home_eval(), "focus"}));
}

TEST_F(TrayMenu, AFailingTrayFailsTheBuildWithItsText) {
  backend->on_create_tray = [](const shell::TrayBuilder&) -> shell::Status { return shell::fail("no tray today"); };
  auto status = lumoria::build_tray(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "no tray today");
}

TEST_F(TrayMenu, OpenGoesHomeAndFocusesWithoutShowing) {
  choose("open");
  EXPECT_EQ(window->requests(), (Strings{home_eval(), "focus"}));
  EXPECT_TRUE(backend->opened_urls().empty());
}

TEST_F(TrayMenu, ResetClearsThenGoesHomeAlsoWhenTheClearFails) {
  choose("reset-permissions");
  EXPECT_EQ(window->requests(), (Strings{"clear", home_eval(), "focus"}));

  window->clear_requests();
  // When clear fails it is not recorded, but going home and focusing still happen.
  window->fail_on("clear", "busy");
  choose("reset-permissions");
  EXPECT_EQ(window->requests(), (Strings{home_eval(), "focus"}));
}

TEST_F(TrayMenu, FailuresInsideAreIgnored) {
  // A failed home script stops the handler before it focuses.
  window->fail_on("eval:", "gone");
  choose("open");
  EXPECT_TRUE(window->requests().empty());  // no focus after a failed home script
  // A failed show still leads to focus.
  window->fail_on("show", "hidden");
  choose("something");
  EXPECT_EQ(window->requests(), Strings{"focus"});
  // A failing browser launch must not escape the handler; the test passes as long as this call
  // returns.
  backend->on_open_url = [](std::string_view) -> shell::Status { return shell::fail("no browser"); };
  choose("support");
}

TEST_F(TrayMenu, SupportOpensTheSupportSite) {
  choose("support");
  EXPECT_EQ(backend->opened_urls(), Strings{std::string(lumoria::settings::support_url())});
  EXPECT_TRUE(window->requests().empty());
}

TEST_F(TrayMenu, OtherIdsShowAndFocus) {
  // Case, spacing and underscore variants do not match a known id and fall through to show and
  // focus.
  for (const char* id : {"Open", "open ", "QUIT", "", "reset_permissions", "anything"}) {
    window->clear_requests();
    choose(id);
    EXPECT_EQ(window->requests(), (Strings{"show", "focus"})) << '"' << id << '"';
  }
}

TEST(TrayMenuWithoutWindow, OnlySupportAndQuitDoAnything) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  auto app = shell::Builder().build(real_context(), backend);
  ASSERT_TRUE(app);
  backend->adopt_current_thread();
  // With no window, these ids do nothing, and only support still has a visible effect.
  for (const char* id : {"open", "reset-permissions", "other"}) lumoria::handle_tray_menu_event(*app, {id});
  lumoria::handle_tray_menu_event(*app, {"support"});
  EXPECT_EQ(backend->opened_urls(), Strings{std::string(lumoria::settings::support_url())});
}

TEST(TrayMenuQuit, EndsTheLoopWithCodeZeroWhileATaskRuns) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  std::atomic<bool> task_running{false};
  shell::Builder builder;
  builder.setup([&task_running](const shell::AppHandle& app) -> shell::Status {
    // The flag is passed as a parameter rather than captured, because the closure is gone once the
    // task has been spawned.
    app.runtime().spawn([](std::atomic<bool>& flag) -> shell::Task<void> {
      flag = true;
      co_await shell::sleep_for(std::chrono::hours(1));
    }(task_running));
    // The menu event arrives later, on the loop, once the task is under way.
    app.post_main([app, &task_running] {
      while (!task_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // This runs on the loop after waiting until the task has started, so quit must end the loop
      // with code 0 even though the task still sleeps for an hour.
      app.dispatch_menu_event({"quit"});
    });
    return lumoria::build_tray(app);
  });
  auto code = builder.run(real_context(), backend);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(task_running);
}

}  // namespace
