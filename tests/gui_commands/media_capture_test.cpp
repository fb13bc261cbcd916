// The microphone and camera in the real client: a page's getUserMedia is asked in the
// client's own permission dialog once per origin, the answer is remembered across
// documents and forgotten by a permission reset in the same running client. The engine's
// mock devices stand in for real ones (a GTK module of the test's, see
// mock_capture_module.cpp); the client is the shipped one in all else.
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "xdotool.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kPermissionTitle = "Permission request";

// Each load asks for both devices at load; window.name numbers the loads. Load 1 then
// reloads, load 2 resets the site permissions (which goes home), load 3 is the last.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Service</title>
<script src="/report.js"></script><script>
  var load = Number(window.name || 0) + 1;
  window.name = String(load);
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
      if (load === 1) location.reload();
      if (load === 2) return window.__LUMORIA_DESKTOP__.resetSitePermissions();
    });
  });
</script></head><body>capture</body></html>)";

TEST(MediaCapture, GetUserMediaIsAskedOncePerOriginAndAgainAfterAReset) {
  gui::TestServer server;
  server.add_page("/fr/rooms", kPage);
  gui::Child client(GUI_CLIENT_EXE, {}, gui::test_name(), {{"GTK3_MODULES", GUI_MOCK_CAPTURE_MODULE}});
  auto main = gui::wait_window(kTitle);
  ASSERT_TRUE(main) << client.log();

  auto loaded = server.wait_report("loaded 1");
  ASSERT_TRUE(loaded) << client.log();
  ASSERT_EQ((*loaded)["media"], true) << "no getUserMedia in the page";
  // The engine of this platform has no WebRTC; the README says so.
  EXPECT_EQ((*loaded)["rtc"], "undefined");

  // Presses `keys` in the dialog until the page reports `name`.
  auto answer = [&](const std::string& keys, const std::string& name) {
    std::optional<Json> seen;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      auto dialog = gui::wait_window(kPermissionTitle, 15s);
      if (!dialog) break;
      std::this_thread::sleep_for(500ms);
      xdo::key(*dialog, keys);
      seen = server.wait_report(name, 5s);
    }
    return seen;
  };

  auto first = answer("alt+a", "captured 1");
  ASSERT_TRUE(first) << "no permission dialog answered\n" << client.log();
  EXPECT_EQ((*first)["state"], "granted") << first->dump();
  EXPECT_EQ((*first)["kinds"], Json::array({"audio", "video"})) << first->dump();
  EXPECT_TRUE(gui::wait_window_count(kPermissionTitle, 0, 5s));

  // The next document of the origin is answered from the store, unasked.
  auto second = server.wait_report("captured 2", 30s);
  ASSERT_TRUE(second) << "the remembered answer was asked again: "
                      << gui::top_windows(kPermissionTitle).size() << " dialog(s)\n"
                      << client.log();
  EXPECT_EQ((*second)["state"], "granted") << second->dump();

  // After the reset the home page is asked again; this time the user blocks it.
  ASSERT_TRUE(server.wait_report("loaded 3", 30s)) << "the reset did not reload the home page\n" << client.log();
  auto third = answer("alt+b", "captured 3");
  ASSERT_TRUE(third) << "no question after the reset; the page had "
                     << server.wait_report("captured 3", 0ms).value_or(Json()).dump() << "\n"
                     << client.log();
  EXPECT_EQ((*third)["state"], "refused") << third->dump();
  EXPECT_EQ((*third)["name"], "NotAllowedError") << third->dump();

  ASSERT_TRUE(gui::request_close(main->id));
  EXPECT_EQ(client.wait_exit(20s), 0) << client.log();
}

}  // namespace
