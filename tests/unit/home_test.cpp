/*
 * Checks the home navigation: the script that sends a window to the home URL, and the two commands
 * that run it on the main window. The fake window records each request as text. The tests check
 * that order, that the first refused request ends the command with its own text, and that a
 * missing main window ends it quietly.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "lib/home.hpp"

namespace {

using command_test::CommandApp;
using command_test::rejected;
using command_test::resolved;

// The text the fake window records for the home script: the "eval:" prefix, then the script. For
// example, with home URL H it is eval:window.location.href = "H". The tests compare recorded
// request lists against it.
std::string home_eval() { return "eval:window.location.href = \"" + std::string(lumoria::settings::home_url()) + "\""; }

TEST(Home, TheScriptSetsTheLocationToTheHomeUrlAndNothingElse) {
  // The home URL is the site origin plus "/fr/rooms", so changing the origin also moves the home
  // page.
  EXPECT_EQ(lumoria::settings::home_url(), std::string(lumoria::settings::site_origin()) + "/fr/rooms");
  EXPECT_EQ(lumoria::home_script(), "window.location.href = \"" + std::string(lumoria::settings::home_url()) + "\"");
}

// reset_site_permissions clears first, then does the same navigation as open_lumoria_home.
TEST(Home, CommandsIssueTheirRequestsInOrderAndResolveNull) {
  struct Case {
    const char* command;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"open_lumoria_home", {home_eval(), "focus"}},
      {"reset_site_permissions", {"clear", home_eval(), "focus"}},
  };
  for (const auto& tc : cases) {
    CommandApp c;
    auto window = c.open_main_window();
    EXPECT_EQ(c.call_and_wait(tc.command), resolved("null")) << tc.command;
    EXPECT_EQ(window->requests(), tc.requests) << tc.command;
  }
}

// The refused request itself is not recorded, and nothing after it is sent. For example, when
// "eval:" fails for reset_site_permissions, only "clear" was recorded.
TEST(Home, TheFirstFailingRequestStopsTheSequenceWithItsText) {
  struct Case {
    const char* command;
    const char* failing;  // prefix of the request that fails
    std::vector<std::string> done;
  };
  const Case cases[] = {
      {"open_lumoria_home", "eval:", {}},
      {"open_lumoria_home", "focus", {home_eval()}},
      {"reset_site_permissions", "clear", {}},
      {"reset_site_permissions", "eval:", {"clear"}},
      {"reset_site_permissions", "focus", {"clear", home_eval()}},
  };
  for (const auto& tc : cases) {
    CommandApp c;
    auto window = c.open_main_window();
    window->fail_on(tc.failing, "window request refused");
    EXPECT_EQ(c.call_and_wait(tc.command), rejected("window request refused")) << tc.command << " " << tc.failing;
    EXPECT_EQ(window->requests(), tc.done) << tc.command << " " << tc.failing;
  }
}

// Only a window labelled "other" exists, so both commands resolve null without sending it
// anything.
TEST(Home, WithoutAMainWindowNothingIsAskedAndTheCallsResolveNull) {
  CommandApp c;
  shell::WindowBuilder other;
  other.entry.label = "other";
  ASSERT_TRUE(c.app.build_window(std::move(other)));
  EXPECT_EQ(c.call_and_wait("open_lumoria_home"), resolved("null"));
  EXPECT_EQ(c.call_and_wait("reset_site_permissions"), resolved("null"));
  EXPECT_TRUE(c.backend->window("other")->requests().empty());
}

// navigate_home works on a window of any label, not only on the main one.
TEST(Home, NavigateHomeOnAnyWindow) {
  shell::WindowBuilder b;
  b.entry.label = "elsewhere";
  shell::fake::FakeWindow window(std::move(b));
  ASSERT_TRUE(lumoria::navigate_home(window));
  EXPECT_EQ(window.requests(), (std::vector<std::string>{home_eval(), "focus"}));
}

}  // namespace
