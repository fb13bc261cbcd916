// Which icon the application shows: the theme's by name where installed, else its pictures.
#include <gtest/gtest.h>

#include <vector>

#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/app_icon.hpp"
#include "shell/builder.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/fake.hpp"
#include "shell/notification.hpp"

namespace {

// Fills an AppContext through lumoria::create_context from the settings' asset table, in the same
// way for every test here.
shell::AppContext client_context() {
  shell::AppContext c;
  lumoria::create_context(c, lumoria::settings::asset_table());
  return c;
}

// Reduces pictures to their widths in order, so one comparison checks both which sizes are present
// and that they run smallest first.
std::vector<std::uint32_t> widths(const std::vector<shell::Image>& pictures) {
  std::vector<std::uint32_t> out;
  for (const auto& p : pictures) out.push_back(p.width);
  return out;
}

TEST(AppIcon, TheThemeIconByNameWhereInstalledElseEveryPictureSmallestFirst) {
  const shell::AppContext context = client_context();
  shell::fake::FakeBackend backend;
  // The fake backend's theme_icons starts empty, so no theme icon matches and the choice falls
  // back to the context's pictures with an empty name.
  shell::AppIcon fallback = shell::choose_app_icon(context, backend);
  EXPECT_EQ(fallback.name, "");
  EXPECT_EQ(widths(fallback.pictures), (std::vector<std::uint32_t>{16, 22, 24, 32, 48, 64, 128, 256}));
  // Every fallback picture is square, which is why the checks below compare widths alone.
  for (const auto& p : fallback.pictures) EXPECT_EQ(p.width, p.height);

  backend.theme_icons = {"com.lumoria.desktop.other", "com.lumoria"};  // only the exact name counts
  // Neither a longer name nor a prefix of the wanted name is taken, so this is still the fallback.
  EXPECT_EQ(shell::choose_app_icon(context, backend).name, "");
  backend.theme_icons.push_back("com.lumoria.desktop");
  shell::AppIcon themed = shell::choose_app_icon(context, backend);
  EXPECT_EQ(themed.name, "com.lumoria.desktop");
  // A themed choice carries no pictures, so a caller has to look at the name before the pictures.
  EXPECT_TRUE(themed.pictures.empty());

  // A context with the default window icon alone falls back to it.
  shell::AppContext bare = context;
  // The expected single width of 32 is the default window icon's; theme_icons is cleared too so
  // the earlier name match cannot win.
  bare.icon_pictures.clear();
  backend.theme_icons.clear();
  EXPECT_EQ(widths(shell::choose_app_icon(bare, backend).pictures), std::vector<std::uint32_t>{32});
}

TEST(AppIcon, APictureForASizeIsNeverASmallerOneScaledUp) {
  shell::fake::FakeBackend backend;
  const shell::AppIcon icon = shell::choose_app_icon(client_context(), backend);
  struct Case {
    std::uint32_t asked, given;
  };
  // Each case pairs a requested size with the smallest picture at least that wide: 33 lies between
  // 32 and 48 and gets 48, while anything past 256 gets the largest, 256, rather than nothing.
  for (const Case& c : {Case{1, 16}, Case{16, 16}, Case{20, 22}, Case{23, 24}, Case{33, 48}, Case{64, 64},
                        Case{65, 128}, Case{256, 256}, Case{1000, 256}}) {
    const shell::Image* p = shell::picture_for(icon, c.asked);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->width, c.given) << c.asked;
  }
  // A themed icon with no pictures yields null for any size, so callers must check the pointer.
  EXPECT_EQ(shell::picture_for(shell::AppIcon{"com.lumoria.desktop", {}}, 64), nullptr);
}

TEST(AppIcon, ANotificationNamesTheThemeIconOrCarriesThePictureAtTheServicesSize) {
  for (bool installed : {true, false}) {
    auto backend = std::make_shared<shell::fake::FakeBackend>();
    if (installed) backend->theme_icons = {"com.lumoria.desktop"};
    // The full app is built on a shared fake backend, once with the theme icon installed and once
    // without.
    auto app = shell::Builder().build(client_context(), backend);
    ASSERT_TRUE(app) << app.error();
    const shell::Notification n = shell::app_notification(*app);
    EXPECT_EQ(n.app_id, "com.lumoria.desktop");
    if (installed) {
      EXPECT_EQ(n.icon_name, "com.lumoria.desktop");
      EXPECT_FALSE(n.icon) << "a picture would be shown in place of the theme's icon";
    } else {
      EXPECT_EQ(n.icon_name, "");
      ASSERT_TRUE(n.icon);
      // Without the theme icon the notification carries a single picture sized to
      // kNotificationPictureSize.
      EXPECT_EQ(n.icon->width, shell::kNotificationPictureSize);
    }
  }
}

}  // namespace
