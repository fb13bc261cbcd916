// The installed program in a real window: installed into a temporary prefix, the prefix
// then moved, the program finds its web-process extension from where it now is (the page
// object is there), loads the start page and the service's home page, and its window
// carries the application's class.
#include <gtest/gtest.h>
// After gtest, whose names X11's macros would hide.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>

#include "gui_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<std::string, std::string> wm_class(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {};
  XClassHint hint{};
  std::pair<std::string, std::string> out;
  if (XGetClassHint(display, window, &hint)) {
    out = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return out;
}

class InstalledClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumoria-installed-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string install = std::string("'") + CMAKE_EXE + "' --install '" + BUILD_DIR + "' --prefix '" +
                                (dir / "prefix").string() + "'";
    ASSERT_EQ(run(install + " >/dev/null"), 0);
    ASSERT_EQ(run(install + " --component " + GUI_TEST_COMPONENT + " >/dev/null"), 0);
    // Relocated after the install: nothing may depend on where it was put.
    fs::rename(dir / "prefix", dir / "moved");
  }
  void TearDown() override {
    gui::screenshot(gui::test_name());
    client.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

TEST_F(InstalledClient, RunsFromAMovedPrefixWithItsPageObjectAndWindowClass) {
  server.add_page("/fr/rooms", "<!doctype html><title>Rooms</title><script src=\"/report.js\"></script>"
                               "<script>report({page: 'rooms', desktop: typeof window.__LUMORIA_DESKTOP__,"
                               " bridge: typeof window.__LUMORIA_BRIDGE__, url: location.href});</script>");
  ASSERT_TRUE(gui::wait_display());
  const fs::path exe = dir / "moved" / "bin" / GUI_TEST_PROGRAM;
  ASSERT_TRUE(fs::exists(exe));
  client = std::make_unique<gui::Child>(exe.string(), std::vector<std::string>{}, gui::test_name());

  auto w = gui::wait_window("Lumoria");
  ASSERT_TRUE(w) << client->log();
  // The start page (local origin) sends the window on to the home page.
  auto rooms = server.wait_report("rooms");
  ASSERT_TRUE(rooms) << client->log();
  EXPECT_EQ((*rooms)["url"], "http://localhost:3000/fr/rooms");
  EXPECT_EQ((*rooms)["desktop"], "object") << client->log();
  EXPECT_EQ((*rooms)["bridge"], "object") << client->log();
  EXPECT_EQ(client->log().find("was not found"), std::string::npos) << client->log();
  EXPECT_EQ(wm_class(w->id), std::make_pair(std::string("com.lumoria.desktop"), std::string("com.lumoria.desktop")));

  ASSERT_TRUE(gui::request_close(w->id));
  EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
}

}  // namespace
