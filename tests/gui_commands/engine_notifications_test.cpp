// Notifications that the engine would show by itself, past the page's Notification: from
// a dedicated worker, a service worker, a pop-up of the service's origin and the native
// Notification of a frame that runs no page scripts. With the service's stored grant,
// each is refused (only the client's own path shows a notification: judged by the
// client's store, its body escaped for a service that renders markup, with the client's
// identity), and after a permission reset none is shown either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui_support.hpp"
#include "notification_recorder.hpp"

namespace {

using gui::Json;
using test_support::NotificationRecorder;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kPopupTitle = "Notify popup";

// Markup a service that renders it would show as a link and bold text.
constexpr const char* kBodyScript = "var BODY = '<b>bold</b> & <a href=\"http://127.0.0.1:3001/\">link</a>';";
constexpr const char* kBodyEscaped =
    "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;http://127.0.0.1:3001/&quot;&gt;link&lt;/a&gt;";

// A Notification's fate: "shown", "error", or why there was none.
constexpr const char* kShowScript = R"(
  function show(title) {
    return new Promise(function (resolve) {
      if (typeof Notification !== 'function') return resolve('absent');
      var n;
      try { n = new Notification(title, {body: BODY}); } catch (e) { return resolve('threw ' + e.name); }
      n.onshow = function () { resolve('shown'); };
      n.onerror = function () { resolve('error'); };
    });
  })";

std::string script_page(const std::string& title, const std::string& script, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><script src=\"/report.js\"></script><script>" + kBodyScript + kShowScript + script +
         "</script></head><body style=\"margin:0;height:100vh;background:#dde7f0\">" + body + "</body></html>";
}

// The service's page. window.name numbers its loads across the reset's navigation. Load 1
// (on a click, for the engine's user gesture) asks through a script-less frame's native
// Notification, then shows through each path and opens the pop-up; once the pop-up is
// done, it resets the site permissions. Load 2 shows through each path again.
const std::string kRooms = script_page("Service", R"(
  var load = Number(window.name || 0) + 1;
  window.name = String(load);
  function viaWorker() {
    return new Promise(function (resolve) {
      var w = new Worker('/notify-worker.js?' + load);
      w.onmessage = function (e) { resolve(e.data); };
      w.onerror = function (e) { resolve({outcome: 'worker failed: ' + e.message}); };
    });
  }
  function viaServiceWorker() {
    if (!navigator.serviceWorker) return Promise.resolve({outcome: 'no service workers'});
    return navigator.serviceWorker.register('/notify-sw.js').then(function () {
      return navigator.serviceWorker.ready;
    }).then(function (registration) {
      return new Promise(function (resolve) {
        navigator.serviceWorker.addEventListener('message', function (e) { resolve(e.data); }, {once: true});
        registration.active.postMessage(load);
      });
    }, function (e) { return {outcome: 'not registered: ' + e}; });
  }
  function everyPath(asked) {
    var seen = {page: 'paths ' + load, asked: asked};
    return show('page ' + load).then(function (o) {
      seen.own = o;
      return viaWorker();
    }).then(function (w) {
      seen.worker = w;
      return viaServiceWorker();
    }).then(function (s) {
      seen.serviceWorker = s;
      return report(seen);
    }).then(function () {
      window.open('/notify-popup.html?' + load);
    });
  }
  addEventListener('message', function (e) {
    if (e.data === 'popup done 1') window.__LUMORIA_DESKTOP__.resetSitePermissions();
  });
  addEventListener('load', function () {
    report({page: 'loaded ' + load});
    if (load === 2) everyPath(null);
  });
  addEventListener('click', function () {
    if (load !== 1) return;
    var native = document.getElementById('bare').contentWindow.Notification;
    var facts = {native: /\[native code\]/.test(Function.prototype.toString.call(native))};
    native.requestPermission().then(function (answer) {
      facts.answer = answer;
      return everyPath(facts);
    });
  }, {once: true});)",
                                       "<iframe id=\"bare\" sandbox=\"allow-same-origin\" src=\"/bare.html\"></iframe>");

const char* kWorker = R"(
  var BODY = '<b>bold</b>';
  function tell(outcome) {
    postMessage({outcome: outcome, permission: typeof Notification === 'function' ? Notification.permission : null});
  }
  if (typeof Notification !== 'function') {
    tell('absent');
  } else {
    try {
      var n = new Notification('worker ' + location.search.slice(1), {body: BODY});
      n.onshow = function () { tell('shown'); };
      n.onerror = function () { tell('error'); };
    } catch (e) {
      tell('threw ' + e.name);
    }
  })";

const char* kServiceWorker = R"(
  self.addEventListener('activate', function (e) { e.waitUntil(self.clients.claim()); });
  self.addEventListener('message', function (e) {
    var permission = typeof Notification === 'function' ? Notification.permission : null;
    self.registration.showNotification('service worker ' + e.data, {body: '<b>bold</b>'}).then(
      function () { return 'shown'; },
      function (err) { return 'rejected'; }
    ).then(function (outcome) { e.source.postMessage({outcome: outcome, permission: permission}); });
  });)";

// Shows at once; on the user's click asks the engine, shows again and closes.
const std::string kPopup = script_page(kPopupTitle, R"(
  var load = location.search.slice(1);
  show('popup ' + load).then(function (o) {
    return report({page: 'popup ' + load, outcome: o, permission: Notification.permission});
  }).then(function () {
    if (load !== '1') { opener.postMessage('popup done ' + load, '*'); window.close(); }
  });
  addEventListener('click', function () {
    Notification.requestPermission().then(function (answer) {
      return show('popup asked').then(function (o) {
        return report({page: 'popup asked ' + load, answer: answer, outcome: o});
      });
    }).then(function () { opener.postMessage('popup done ' + load, '*'); window.close(); });
  }, {once: true});)");

class EngineNotifications : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!client) return;
    if (!HasFailure()) {
      ASSERT_TRUE(gui::request_close(main->id));
      EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
    } else {
      gui::screenshot(gui::test_name());
    }
  }
  // Clicks `window` until the page reports `name` (a click lost on a busy machine is no fault).
  std::optional<Json> click_until(const gui::WindowInfo& window, const std::string& name) {
    std::optional<Json> seen;
    for (int attempt = 0; attempt < 4 && !seen; ++attempt) {
      gui::click(window, window.width / 2, window.height / 2);
      seen = server.wait_report(name, 6s);
    }
    return seen;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
  std::optional<gui::WindowInfo> main;
};

TEST_F(EngineNotifications, OnlyTheClientsOwnPathShowsOneAndAResetLeavesNoneToShow) {
  NotificationRecorder recorder({"body", "body-markup", "actions"});
  ASSERT_TRUE(recorder.owned()) << "cannot own org.freedesktop.Notifications on the test's bus";
  // The user allowed the service's notifications in an earlier run.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const auto profile = std::filesystem::path(xdg ? xdg : "") / "com.lumoria.desktop";
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "site-permissions.json") << R"({"http://localhost:3000":{"notifications":true}})";
  // The web data of this version: the start wipes nothing, the stored grant stays.
  std::ofstream(profile / "auth_ui_cache_version.txt") << "6";

  server.add_page("/fr/rooms", kRooms);
  server.add_page("/bare.html", "<!doctype html><html><body>no scripts run here</body></html>");
  server.add_page("/notify-worker.js", kWorker);
  server.add_page("/notify-sw.js", kServiceWorker);
  server.add_page("/notify-popup.html", kPopup);
  client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
  main = gui::wait_window(kTitle);
  ASSERT_TRUE(main) << client->log();
  ASSERT_TRUE(server.wait_report("loaded 1")) << client->log();

  auto first = click_until(*main, "paths 1");
  ASSERT_TRUE(first) << client->log();
  // The frame's Notification is the engine's own, and the engine grants it nothing.
  EXPECT_EQ((*first)["asked"], (Json{{"native", true}, {"answer", "denied"}})) << first->dump();
  // The client's own path, on the stored grant.
  EXPECT_EQ((*first)["own"], "shown") << first->dump();
  EXPECT_EQ((*first)["worker"]["outcome"], "error") << first->dump();
  EXPECT_NE((*first)["worker"]["permission"], "granted") << first->dump();
  EXPECT_EQ((*first)["serviceWorker"]["outcome"], "rejected") << first->dump();

  auto popup = server.wait_report("popup 1");
  ASSERT_TRUE(popup) << client->log();
  EXPECT_EQ((*popup)["outcome"], "error") << popup->dump();
  EXPECT_NE((*popup)["permission"], "granted") << popup->dump();
  auto popup_window = gui::wait_window(kPopupTitle);
  ASSERT_TRUE(popup_window) << client->log();
  // The user's click in the pop-up lets it ask the engine.
  auto popup_asked = click_until(*popup_window, "popup asked 1");
  ASSERT_TRUE(popup_asked) << client->log();
  EXPECT_EQ((*popup_asked)["answer"], "denied") << popup_asked->dump();
  EXPECT_EQ((*popup_asked)["outcome"], "error") << popup_asked->dump();

  // The pop-up's end starts the reset; the home page loads again, with nothing granted.
  auto second = server.wait_report("paths 2");
  ASSERT_TRUE(second) << "no second load after the reset\n" << client->log();
  EXPECT_EQ((*second)["own"], "error") << second->dump();
  EXPECT_EQ((*second)["worker"]["outcome"], "error") << second->dump();
  EXPECT_EQ((*second)["serviceWorker"]["outcome"], "rejected") << second->dump();
  auto popup2 = server.wait_report("popup 2");
  ASSERT_TRUE(popup2) << client->log();
  EXPECT_EQ((*popup2)["outcome"], "error") << popup2->dump();
  EXPECT_TRUE(gui::wait_window_count(kPopupTitle, 0, 20s));

  // One notification reached the desktop, the page's, by the client's path.
  auto shown = recorder.shown();
  ASSERT_EQ(shown.size(), 1u) << [&] {
    std::string all;
    for (auto& s : shown) all += s.summary + " | " + s.body + " | " + s.desktop_entry + "\n";
    return all;
  }();
  EXPECT_EQ(shown[0].summary, "page 1");
  EXPECT_EQ(shown[0].body, kBodyEscaped);
  EXPECT_EQ(shown[0].desktop_entry, "com.lumoria.desktop");
  EXPECT_GT(shown[0].image_width, 0) << "no icon pixels";
}

}  // namespace
