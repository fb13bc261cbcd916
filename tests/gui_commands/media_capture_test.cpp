// The microphone and camera in the real client: a page's getUserMedia is asked in the
// client's own permission dialog once per origin, the answer is remembered across
// documents and runs, and forgotten by a permission reset in the same running client. The
// engine's mock devices stand in for real ones (a GTK module of the test's, see
// mock_capture_module.cpp); the client is the shipped one in all else.
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "xdotool.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kPermissionTitle = "Permission request";

// Each load asks for both devices at load. A load is named by the client's run and its
// number in that run (window.name): "a1" reloads, "b1" resets the site permissions (which
// goes home).
std::string page(const std::string& run) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Service</title>
<script src="/report.js"></script><script>
  var number = Number(window.name || 0) + 1;
  window.name = String(number);
  var load = ')" + run + R"(' + number;
  function capture() {
    return navigator.mediaDevices.getUserMedia({audio: true, video: true}).then(function (stream) {
      var kinds = stream.getTracks().map(function (t) { t.stop(); return t.kind; }).sort();
      return {state: 'granted', kinds: kinds};
    }, function (e) { return {state: 'refused', name: e.name}; });
  }
  addEventListener('load', function () {
    report({page: 'loaded ' + load, media: !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia),
            rtc: typeof RTCPeerConnection}).then(capture).then(function (result) {
      result.page = 'captured ' + load;
      return report(result);
    }).then(function () {
      if (load === 'a1') location.reload();
      if (load === 'b1') return window.__LUMORIA_DESKTOP__.resetSitePermissions();
    });
  });
</script></head><body>capture</body></html>)";
}

struct Client {
  std::unique_ptr<gui::Child> child;
  std::optional<gui::WindowInfo> main;
};

Client start(gui::TestServer& server, const std::string& run) {
  server.add_page("/fr/rooms", page(run));
  Client c;
  c.child = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name() + "-" + run,
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"GTK3_MODULES", GUI_MOCK_CAPTURE_MODULE}});
  c.main = gui::wait_window(kTitle);
  return c;
}

// Presses `keys` in the permission dialog until the page reports `name`.
std::optional<Json> answer(gui::TestServer& server, const std::string& keys, const std::string& name) {
  std::optional<Json> seen;
  for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
    auto dialog = gui::wait_window(kPermissionTitle, 15s);
    if (!dialog) break;
    std::this_thread::sleep_for(500ms);
    xdo::key(*dialog, keys);
    seen = server.wait_report(name, 5s);
  }
  return seen;
}

// The second run proves the client's own store: a new web process knows no earlier grant.
TEST(MediaCapture, GetUserMediaIsAskedOncePerOriginRememberedAcrossRunsAndAskedAgainAfterAReset) {
  gui::TestServer server;
  {
    SCOPED_TRACE("first run");
    Client client = start(server, "a");
    ASSERT_TRUE(client.main) << client.child->log();
    auto loaded = server.wait_report("loaded a1");
    ASSERT_TRUE(loaded) << client.child->log();
    ASSERT_EQ((*loaded)["media"], true) << "no getUserMedia in the page";
    // The engine of this platform has no WebRTC; the README says so.
    EXPECT_EQ((*loaded)["rtc"], "undefined");

    auto first = answer(server, "alt+a", "captured a1");
    ASSERT_TRUE(first) << "no permission dialog answered\n" << client.child->log();
    EXPECT_EQ((*first)["state"], "granted") << first->dump();
    EXPECT_EQ((*first)["kinds"], Json::array({"audio", "video"})) << first->dump();
    EXPECT_TRUE(gui::wait_window_count(kPermissionTitle, 0, 5s));

    // The next document of the origin is not asked.
    auto again = server.wait_report("captured a2", 30s);
    ASSERT_TRUE(again) << "the answer was asked again: " << gui::top_windows(kPermissionTitle).size()
                       << " dialog(s)\n" << client.child->log();
    EXPECT_EQ((*again)["state"], "granted") << again->dump();
    ASSERT_TRUE(gui::request_close(client.main->id));
    ASSERT_EQ(client.child->wait_exit(20s), 0) << client.child->log();
  }
  SCOPED_TRACE("second run");
  Client client = start(server, "b");
  ASSERT_TRUE(client.main) << client.child->log();
  auto remembered = server.wait_report("captured b1", 30s);
  ASSERT_TRUE(remembered) << "the stored answer was not used: " << gui::top_windows(kPermissionTitle).size()
                          << " dialog(s)\n" << client.child->log();
  EXPECT_EQ((*remembered)["state"], "granted") << remembered->dump();

  // After the reset the home page is asked again; this time the user blocks it.
  ASSERT_TRUE(server.wait_report("loaded b2", 30s)) << "the reset did not reload the home page\n"
                                                    << client.child->log();
  auto blocked = answer(server, "alt+b", "captured b2");
  ASSERT_TRUE(blocked) << "no question after the reset; the page had "
                       << server.wait_report("captured b2", 0ms).value_or(Json()).dump() << "\n"
                       << client.child->log();
  EXPECT_EQ((*blocked)["state"], "refused") << blocked->dump();
  EXPECT_EQ((*blocked)["name"], "NotAllowedError") << blocked->dump();

  ASSERT_TRUE(gui::request_close(client.main->id));
  EXPECT_EQ(client.child->wait_exit(20s), 0) << client.child->log();
}

}  // namespace
