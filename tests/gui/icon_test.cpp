// The client's icon as the window manager reads it from the main window and from a window
// a page opened: the installed theme icon by name where there is one, else the picture
// drawn at each size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui_support.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Lumoria";

// The main window and the pop-up its page opens on a click, with their icons once set.
struct Windows {
  std::vector<gui::WindowIcon> main, popup;
};

class ClientIcon : public ::testing::Test {
 protected:
  Windows main_and_popup() {
    server.add_page("/fr/rooms",
                    "<!doctype html><html><head><title>Service</title><script src=\"/report.js\"></script><script>"
                    "var opened = false; addEventListener('click', function () {"
                    "  if (!opened) { opened = true; window.open('/popup.html'); } });"
                    "addEventListener('load', function () { report({page: 'rooms'}); });"
                    "</script></head><body>rooms</body></html>");
    server.add_page("/popup.html", "<!doctype html><html><head><title>Popup</title><script src=\"/report.js\">"
                                   "</script><script>report({page: 'popup'});</script></head><body>p</body></html>");
    Windows out;
    if (!gui::wait_display()) return out;
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
    auto w = gui::wait_window(kTitle);
    if (!w || !server.wait_report("rooms")) return out;
    std::optional<gui::WindowInfo> popup;
    for (int attempt = 0; attempt < 5 && !popup; ++attempt) {  // a click lost on a busy machine is no fault
      if (!gui::click(*w, w->width / 2, w->height / 2)) return out;
      popup = gui::wait_window("Popup", 6s);
    }
    if (!popup) return out;
    // Both are mapped: their icons were set before.
    out.main = gui::window_icons(w->id);
    out.popup = gui::window_icons(popup->id);
    EXPECT_TRUE(gui::request_close(popup->id));
    EXPECT_TRUE(gui::wait_window_count("Popup", 0, 10s));
    EXPECT_TRUE(gui::request_close(w->id));
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
    return out;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

std::vector<int> sizes(const std::vector<gui::WindowIcon>& icons) {
  std::vector<int> out;
  for (const auto& i : icons) {
    EXPECT_EQ(i.width, i.height);
    out.push_back(i.width);
  }
  return out;
}

TEST_F(ClientIcon, WithoutAnInstalledThemeIconEveryWindowOffersThePictureDrawnAtEachSize) {
  shell::AppContext context;
  lumoria::create_context(context, lumoria::settings::asset_table());
  const Windows w = main_and_popup();
  ASSERT_FALSE(w.main.empty()) << (client ? client->log() : "");
  const std::vector<int> drawn{16, 22, 24, 32, 48, 64, 128, 256};
  EXPECT_EQ(sizes(w.main), drawn);
  EXPECT_EQ(sizes(w.popup), drawn) << "the pop-up has the application's icon too";
  // Each at its size as drawn, none a smaller one scaled up.
  ASSERT_EQ(context.icon_pictures.size(), w.main.size());
  for (std::size_t i = 0; i < w.main.size(); ++i) {
    const shell::Image& p = context.icon_pictures[i];
    ASSERT_EQ(int(p.width), w.main[i].width);
    int wrong = 0;
    for (std::size_t k = 0; k < w.main[i].argb.size(); ++k) {
      const unsigned char* rgba = p.rgba + k * 4;
      const std::uint32_t want = std::uint32_t(rgba[3]) << 24 | std::uint32_t(rgba[0]) << 16 |
                                 std::uint32_t(rgba[1]) << 8 | rgba[2];
      if (w.main[i].argb[k] != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "the " << p.width << " pixel picture is not the one drawn at that size";
  }
}

TEST_F(ClientIcon, AnInstalledThemeIconGoesByNameToEveryWindow) {
  // A theme icon of the application's name, unlike the compiled-in picture: plain red.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data && *data) << "the GUI session gives each test a data folder";
  const fs::path dir = fs::path(data) / "icons/hicolor/scalable/apps";
  fs::create_directories(dir);
  std::ofstream(dir / "com.lumoria.desktop.svg") << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" )"
                                                     R"(height="16"><rect width="16" height="16" fill="#f00"/></svg>)";

  const Windows w = main_and_popup();
  ASSERT_FALSE(w.main.empty()) << (client ? client->log() : "");
  for (const auto* icons : {&w.main, &w.popup}) {
    // The toolkit hands a scalable theme icon to the window manager at 48 pixels.
    ASSERT_EQ(sizes(*icons), std::vector<int>{48}) << (icons == &w.main ? "main" : "pop-up");
    int red = 0;
    for (std::uint32_t px : icons->front().argb) red += px == 0xFFFF0000u;
    EXPECT_EQ(red, 48 * 48) << "not the theme's icon";
  }
}

}  // namespace
