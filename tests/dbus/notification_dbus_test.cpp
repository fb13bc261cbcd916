// Desktop notifications of the real backend on a private session bus, against a
// notification service of the test's own: the application's identity and icon, over-long
// texts cut so the bus never drops the client, and the service's click and close signals.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gtk/backend_impl.hpp"
#include "shell/desktop_notification.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "notification_recorder.hpp"
#include "shell/builder.hpp"
#include "shell/fake.hpp"
#include "shell/notification.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::NotificationRecorder;

// Runs the default main context, where the backend's bus signals arrive, until `done`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DbusNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recorder.owned()) << "cannot own org.freedesktop.Notifications on the test's bus";
    lumoria::create_context(context, lumoria::settings::asset_table());
  }
  shell::Notification app_notification() {
    shell::Notification n;
    n.app_id = context.config.identifier;
    n.icon_name = context.config.identifier;  // as where the theme has the icon
    return n;
  }

  NotificationRecorder recorder;
  shell::AppContext context;
  shell::gtk::GtkBackend backend;
};

TEST_F(DbusNotifications, HugeTextsAreCutAndTheClientStaysOnTheBus) {
  // 40 MB each, with multi-byte characters across the cut.
  std::string title(40u << 20, 'T');
  std::string body;
  while (body.size() < (40u << 20)) body += "\u00e9\u4e2d\U0001F600";
  shell::Notification n = app_notification();
  n.title = title;
  n.body = body;
  auto id = backend.notify(n);
  ASSERT_TRUE(id) << id.error();

  auto shown = recorder.wait_shown(10s);
  ASSERT_TRUE(shown);
  EXPECT_LE(shown->summary.size(), shell::kNotificationTitleMax);
  EXPECT_GT(shown->summary.size(), shell::kNotificationTitleMax - 8);
  EXPECT_EQ(shown->summary.substr(shown->summary.size() - 3), "\u2026");
  EXPECT_LE(shown->body.size(), shell::kNotificationBodyMax);
  EXPECT_GT(shown->body.size(), shell::kNotificationBodyMax - 12);
  EXPECT_TRUE(g_utf8_validate(shown->body.data(), gssize(shown->body.size()), nullptr)) << "cut inside a character";
  EXPECT_EQ(body.compare(0, shown->body.size() - 3, shown->body, 0, shown->body.size() - 3), 0);

  // Still connected: the next notification goes through.
  n.title = "after";
  n.body = "";
  EXPECT_TRUE(backend.notify(n));
  EXPECT_TRUE(spin_until([&] { return recorder.shown().size() == 2; }));
  EXPECT_EQ(recorder.shown().back().summary, "after");
}

TEST_F(DbusNotifications, CarryTheApplicationAndAnswerTheServicesClickAndClose) {
  int clicks = 0, closes = 0;
  shell::Notification n = app_notification();
  n.title = "T";
  n.body = "B";
  n.on_click = [&] { ++clicks; };
  n.on_close = [&] { ++closes; };
  auto id = backend.notify(n);
  ASSERT_TRUE(id) << id.error();
  auto shown = recorder.wait_shown(10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->app, "Lumoria");
  EXPECT_EQ(shown->summary, "T");
  EXPECT_EQ(shown->body, "B");
  EXPECT_EQ(shown->app_icon, "com.lumoria.desktop");
  EXPECT_EQ(shown->desktop_entry, "com.lumoria.desktop");
  EXPECT_EQ(shown->image_width, 0) << "a picture is shown in place of the named icon";
  EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Open"}));

  // Another action or another id is not a click on this one.
  ASSERT_TRUE(recorder.invoke_action(*id, "other"));
  ASSERT_TRUE(recorder.invoke_action(*id + 100, "default"));
  ASSERT_TRUE(recorder.invoke_action(*id, "default"));
  EXPECT_TRUE(spin_until([&] { return clicks == 1; }));
  ASSERT_TRUE(recorder.closed_by_user(*id));
  EXPECT_TRUE(spin_until([&] { return closes == 1; }));
  std::this_thread::sleep_for(100ms);
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(clicks, 1);

  // A tagged replacement names the notification it replaces; closing asks the service.
  shell::Notification again = app_notification();
  again.title = "T2";
  again.replaces_id = *id;
  ASSERT_TRUE(backend.notify(again));
  EXPECT_TRUE(spin_until([&] { return recorder.shown().size() == 2; }));
  EXPECT_EQ(recorder.shown().back().replaces_id, *id);
  ASSERT_TRUE(backend.close_notification(7));
  EXPECT_TRUE(spin_until([&] { return recorder.closed() == std::vector<std::uint32_t>{7}; }));
}

// The application's icon goes by name where the theme has it, and no picture beside it:
// services show a picture in place of the named icon. Without a theme icon, the picture
// drawn at the size services show (never a smaller one scaled up) goes instead.
TEST(DbusNotificationIcon, ByNameWhereInstalledElseThePictureDrawnAtItsSize) {
  NotificationRecorder recorder;
  ASSERT_TRUE(recorder.owned());
  shell::gtk::GtkBackend gtk;
  struct Case {
    bool installed;
    std::string app_icon;
    int image_size;
  };
  for (const Case& c : {Case{true, "com.lumoria.desktop", 0}, Case{false, "", 64}}) {
    SCOPED_TRACE(c.installed ? "installed" : "not installed");
    auto fake = std::make_shared<shell::fake::FakeBackend>();
    if (c.installed) fake->theme_icons = {"com.lumoria.desktop"};
    shell::AppContext context;
    lumoria::create_context(context, lumoria::settings::asset_table());
    auto app = shell::Builder().build(context, fake);
    ASSERT_TRUE(app) << app.error();
    shell::Notification n = shell::app_notification(*app);
    n.title = "T";
    const std::size_t before = recorder.shown().size();
    ASSERT_TRUE(gtk.notify(n));
    ASSERT_TRUE(spin_until([&] { return recorder.shown().size() == before + 1; }));
    const auto shown = recorder.shown().back();
    EXPECT_EQ(shown.app_icon, c.app_icon);
    EXPECT_EQ(shown.desktop_entry, "com.lumoria.desktop");
    EXPECT_EQ(shown.image_width, c.image_size);
    EXPECT_EQ(shown.image_height, c.image_size);
    if (c.image_size == 0) continue;
    auto drawn = std::find_if(context.icon_pictures.begin(), context.icon_pictures.end(),
                              [&](const shell::Image& p) { return int(p.width) == c.image_size; });
    ASSERT_NE(drawn, context.icon_pictures.end());
    ASSERT_EQ(shown.image_rgba.size(), std::size_t(c.image_size) * c.image_size * 4);
    EXPECT_TRUE(std::equal(shown.image_rgba.begin(), shown.image_rgba.end(), drawn->rgba)) << "not the drawn picture";
  }
}

// A page's body may hold markup. A service that renders markup in bodies shows it as
// the page wrote it, so links and images stay text; to one that does not, the body goes
// as it is. Each service is asked once, and a service taking the name over is asked again.
TEST(DbusNotificationMarkup, TheBodyIsEscapedOnlyForAServiceThatRendersMarkup) {
  const std::string body = R"(<a href="x">link</a> & <img src=y> 'q')";
  const std::string escaped = "&lt;a href=&quot;x&quot;&gt;link&lt;/a&gt; &amp; &lt;img src=y&gt; &apos;q&apos;";
  struct Case {
    std::vector<std::string> capabilities;
    std::string shown;
  };
  const Case cases[] = {
      {{"body", "body-markup", "actions"}, escaped},
      {{"body", "actions"}, body},
      {{"body-markup"}, escaped},
  };
  shell::gtk::GtkBackend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    NotificationRecorder recorder(c.capabilities);
    ASSERT_TRUE(recorder.owned()) << "cannot own org.freedesktop.Notifications on the test's bus";
    shell::Notification n;
    n.title = "<b>T</b> & co";  // the summary is never markup
    n.body = body;
    ASSERT_TRUE(backend.notify(n));
    ASSERT_TRUE(backend.notify(n));
    auto shown = recorder.shown();
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& s : shown) {
      EXPECT_EQ(s.body, c.shown);
      EXPECT_EQ(s.summary, "<b>T</b> & co");
    }
    EXPECT_EQ(recorder.capability_calls(), 1);
  }
}

}  // namespace
