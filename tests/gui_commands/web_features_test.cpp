// The page's own alert, confirm and Notification in the real client: native message boxes
// answered from the keyboard, and web notifications reaching a notification service of the
// test's own on the private session bus once the user allowed the origin, asked once and
// forgotten by a permission reset in the same running client.
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "notification_recorder.hpp"
#include "xdotool.hpp"

namespace {

using gui::Json;
using test_support::NotificationRecorder;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kPermissionTitle = "Permission request";
constexpr const char* kOrigin = "http://localhost:3000";  // the service's, as its dialogs are titled

std::string page(const std::string& script, const std::string& body = "features") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Service</title>"
         "<script src=\"/report.js\"></script><script>" +
         script + "</script></head><body style=\"margin:0;height:100vh;background:#dde7f0\">" + body +
         "</body></html>";
}

class CommandsWebFeatures : public ::testing::Test {
 protected:
  void start() {
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
    main = gui::wait_window(kTitle);
    ASSERT_TRUE(main) << client->log();
  }
  void TearDown() override {
    if (!client) return;
    if (!HasFailure()) {
      ASSERT_TRUE(gui::request_close(main->id));
      EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
    } else {
      gui::screenshot(gui::test_name());
    }
  }
  // Presses `keys` in `window` until the page reports `name` (a key lost on a busy
  // machine is no fault; a dialog answered once is gone, so repeats reach nothing).
  std::optional<Json> answer(const gui::WindowInfo& window, const std::string& keys, const std::string& name) {
    std::optional<Json> seen;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      xdo::key(window, keys);
      seen = server.wait_report(name, 5s);
    }
    return seen;
  }

  // Clicks the page until the client's permission dialog shows.
  std::optional<gui::WindowInfo> ask_permission() {
    std::optional<gui::WindowInfo> dialog;
    for (int attempt = 0; attempt < 4 && !dialog; ++attempt) {
      gui::click(*main, main->width / 2, main->height / 2);
      dialog = gui::wait_window(kPermissionTitle, 5s);
    }
    return dialog;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
  std::optional<gui::WindowInfo> main;
};

TEST_F(CommandsWebFeatures, AlertAndConfirmAreNativeDialogsThatWaitForTheUsersAnswer) {
  // Each dialog is opened only once the test has seen the page report it is about to.
  server.add_page("/fr/rooms", page(R"(
    var t0 = performance.now();
    report({page: 'alerting'}).then(function () {
      alert('Bonjour');
      report({page: 'alerted', waited: performance.now() - t0});
      return report({page: 'confirming'});
    }).then(function () {
      var yes = confirm('Continuer ?');
      report({page: 'confirmed', value: yes});
      return report({page: 'confirming again'});
    }).then(function () {
      report({page: 'refused', value: confirm('Encore ?')});
    });)"));
  start();
  ASSERT_TRUE(server.wait_report("alerting")) << client->log();
  // A message box of its own over the main window, titled with the page's origin.
  auto dialog = gui::wait_window(kOrigin, 15s);
  ASSERT_TRUE(dialog) << "no native alert dialog\n" << client->log();
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(server.wait_report("alerted", 0ms)) << "alert returned without an answer";

  auto alerted = answer(*dialog, "Return", "alerted");
  ASSERT_TRUE(alerted) << client->log();
  EXPECT_GE((*alerted)["waited"].get<double>(), 1000.0);

  ASSERT_TRUE(server.wait_report("confirming")) << client->log();
  dialog = gui::wait_window(kOrigin, 15s);
  ASSERT_TRUE(dialog) << "no native confirm dialog\n" << client->log();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(server.wait_report("confirmed", 0ms));
  auto confirmed = answer(*dialog, "Return", "confirmed");
  ASSERT_TRUE(confirmed) << client->log();
  EXPECT_EQ((*confirmed)["value"], true);

  ASSERT_TRUE(server.wait_report("confirming again")) << client->log();
  dialog = gui::wait_window(kOrigin, 15s);
  ASSERT_TRUE(dialog) << client->log();
  std::this_thread::sleep_for(300ms);
  auto refused = answer(*dialog, "Escape", "refused");
  ASSERT_TRUE(refused) << client->log();
  EXPECT_EQ((*refused)["value"], false);
  EXPECT_TRUE(gui::wait_window_count(kOrigin, 0, 5s)) << "a dialog stayed open";
}

// The service's page asks once; its notification reaches the desktop with the client's
// identity, and a click on it comes back to the page and brings the window forward.
TEST_F(CommandsWebFeatures, AnAllowedOriginsNotificationReachesTheDesktopServiceAndItsClickThePage) {
  NotificationRecorder recorder;
  ASSERT_TRUE(recorder.owned()) << "cannot own org.freedesktop.Notifications on the test's bus";
  server.add_page("/fr/rooms", page(R"(
    addEventListener('load', function () {
      sleep(500).then(function () { report({page: 'before', permission: Notification.permission}); });
    });
    addEventListener('click', function () {
      Notification.requestPermission().then(function (answer) {
        report({page: 'permission', value: answer, now: Notification.permission});
        return Notification.requestPermission();
      }).then(function (again) {
        var n = new Notification('T', {body: 'B', tag: 'room'});
        n.onshow = function () { report({page: 'shown', again: again}); };
        n.onerror = function () { report({page: 'notification error'}); };
        n.addEventListener('click', function () { report({page: 'clicked'}); });
      });
    }, {once: true});)"));
  start();
  auto before = server.wait_report("before");
  ASSERT_TRUE(before) << client->log();
  EXPECT_EQ((*before)["permission"], "default");

  auto dialog = ask_permission();
  ASSERT_TRUE(dialog) << "no permission dialog; the page saw "
                      << server.wait_report("permission", 0ms).value_or(Json()).dump() << "\n"
                      << client->log();
  std::this_thread::sleep_for(500ms);
  auto permission = answer(*dialog, "alt+a", "permission");
  ASSERT_TRUE(permission) << client->log();
  EXPECT_EQ((*permission)["value"], "granted");
  EXPECT_EQ((*permission)["now"], "granted");
  EXPECT_TRUE(gui::wait_window_count(kPermissionTitle, 0, 5s));

  auto shown = recorder.wait_shown(15s);
  ASSERT_TRUE(shown) << "nothing reached org.freedesktop.Notifications\n" << client->log();
  EXPECT_EQ(shown->summary, "T");
  EXPECT_EQ(shown->body, "B");
  EXPECT_EQ(shown->desktop_entry, "com.lumoria.desktop");
  // The theme's icon by name where installed, else the picture drawn for notifications.
  EXPECT_TRUE(shown->app_icon.empty() || shown->app_icon == "com.lumoria.desktop") << shown->app_icon;
  EXPECT_EQ(shown->image_width, shown->app_icon.empty() ? 64 : 0) << "a picture beside the name, or none at all";
  EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Open"}));
  auto seen = server.wait_report("shown", 5s);
  ASSERT_TRUE(seen) << "the page's notification fired no show event";
  EXPECT_EQ((*seen)["again"], "granted") << "the stored answer was not used";
  EXPECT_FALSE(server.wait_report("notification error", 0ms));
  EXPECT_EQ(recorder.shown().size(), 1u);

  // The user clicks the notification on the desktop.
  ASSERT_TRUE(recorder.invoke_action(1, "default"));
  EXPECT_TRUE(server.wait_report("clicked", 10s)) << "the click did not reach the page\n" << client->log();
}

// A reset in the running client forgets the answer at once: the reloaded page is asked
// again, and nothing is shown without asking.
TEST_F(CommandsWebFeatures, APermissionResetRevokesAGrantedNotificationAtOnce) {
  NotificationRecorder recorder;
  ASSERT_TRUE(recorder.owned());
  // window.name outlives the reset's navigation, so each load of the page has a number.
  server.add_page("/fr/rooms", page(R"(
    var load = Number(window.name || 0) + 1;
    window.name = String(load);
    addEventListener('load', function () {
      sleep(500).then(function () {
        report({page: 'loaded ' + load, permission: Notification.permission});
        if (load === 2) {
          var n = new Notification('unasked');
          n.onshow = function () { report({page: 'shown unasked'}); };
          n.onerror = function () { report({page: 'refused unasked'}); };
        }
      });
    });
    addEventListener('click', function () {
      Notification.requestPermission().then(function (answer) {
        report({page: 'permission ' + load, value: answer});
        if (load !== 1) return;
        var n = new Notification('T');
        n.onshow = function () {
          report({page: 'shown 1'}).then(function () { return window.__LUMORIA_DESKTOP__.resetSitePermissions(); });
        };
      });
    }, {once: true});)"));
  start();
  auto first = server.wait_report("loaded 1");
  ASSERT_TRUE(first) << client->log();
  EXPECT_EQ((*first)["permission"], "default");
  auto dialog = ask_permission();
  ASSERT_TRUE(dialog) << client->log();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(answer(*dialog, "alt+a", "permission 1")) << client->log();
  ASSERT_TRUE(server.wait_report("shown 1", 15s)) << client->log();

  auto second = server.wait_report("loaded 2", 30s);
  ASSERT_TRUE(second) << "the reset did not reload the home page\n" << client->log();
  EXPECT_EQ((*second)["permission"], "default");
  EXPECT_TRUE(server.wait_report("refused unasked", 5s)) << client->log();
  EXPECT_FALSE(server.wait_report("shown unasked", 0ms));

  dialog = ask_permission();
  ASSERT_TRUE(dialog) << "the reset answer was remembered: no question\n" << client->log();
  std::this_thread::sleep_for(500ms);
  auto again = answer(*dialog, "alt+b", "permission 2");
  ASSERT_TRUE(again) << client->log();
  EXPECT_EQ((*again)["value"], "denied");
  EXPECT_EQ(recorder.shown().size(), 1u);
}

// A page asking in a loop, through its Notification and past it through the bridge,
// sees one dialog: requests while it is open share its answer, and once it is dismissed
// the document hears "default" at once. The reloaded page is asked again.
TEST_F(CommandsWebFeatures, ALoopOfPermissionRequestsShowsOneDialogPerDocument) {
  server.add_page("/fr/rooms", page(R"(
    var load = Number(window.name || 0) + 1;
    window.name = String(load);
    function direct() { return window.__LUMORIA_BRIDGE__.invoke('plugin:notification|request_permission', {}); }
    function both() { return Promise.all([Notification.requestPermission(), direct()]); }
    addEventListener('load', function () {
      sleep(500).then(function () { report({page: 'loaded ' + load}); });
    });
    addEventListener('click', function () {
      Promise.all([Notification.requestPermission(), both()]).then(function (first) {
        var answers = [first];
        var loop = Promise.resolve();
        for (var i = 0; i < 5; i++)
          loop = loop.then(both).then(function (a) { answers.push(a); });
        return loop.then(function () {
          return report({page: 'asked ' + load, answers: answers, permission: Notification.permission});
        });
      }).then(function () { if (load === 1) location.reload(); });
    }, {once: true});)"));
  start();
  const Json dismissed = "default";
  const Json expected = Json::array({Json::array({dismissed, Json::array({dismissed, dismissed})}),
                                     Json::array({dismissed, dismissed}), Json::array({dismissed, dismissed}),
                                     Json::array({dismissed, dismissed}), Json::array({dismissed, dismissed}),
                                     Json::array({dismissed, dismissed})});
  for (int load = 1; load <= 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    ASSERT_TRUE(server.wait_report("loaded " + std::to_string(load), 30s)) << client->log();
    auto dialog = ask_permission();
    ASSERT_TRUE(dialog) << "no permission dialog\n" << client->log();
    std::this_thread::sleep_for(500ms);
    // The loop ends only if no other dialog opened: a second one would hold it.
    auto asked = answer(*dialog, "Escape", "asked " + std::to_string(load));
    ASSERT_TRUE(asked) << "the loop never ended: "
                       << gui::top_windows(kPermissionTitle).size() << " dialog(s) open\n" << client->log();
    EXPECT_EQ((*asked)["answers"], expected) << asked->dump();
    EXPECT_EQ((*asked)["permission"], "default");
    EXPECT_TRUE(gui::wait_window_count(kPermissionTitle, 0, 5s));
  }
}

// A foreign frame inside the service's page has the plugin's Notification, but the
// permission table refuses every call: failed promises, no question, nothing shown.
TEST_F(CommandsWebFeatures, AForeignFramesNotificationIsRefused) {
  NotificationRecorder recorder;
  ASSERT_TRUE(recorder.owned());
  server.add_page("/foreign-frame.html", page(R"(
    Notification.requestPermission().then(
      function (v) { return {state: 'resolved', value: v}; },
      function (e) { return {state: 'rejected', value: String(e)}; }
    ).then(function (asked) {
      var n = new Notification('from the frame');
      n.onshow = function () { report({page: 'frame shown'}); };
      n.onerror = function () { report({page: 'frame', asked: asked, permission: Notification.permission}); };
    });)"));
  server.add_page("/fr/rooms", page("", "<iframe src=\"http://127.0.0.1:3001/foreign-frame.html\"></iframe>"));
  start();
  auto frame = server.wait_report("frame");
  ASSERT_TRUE(frame) << client->log();
  EXPECT_EQ((*frame)["asked"]["state"], "rejected") << frame->dump();
  EXPECT_EQ((*frame)["asked"]["value"], "Command plugin:notification|request_permission not allowed by ACL");
  EXPECT_EQ((*frame)["permission"], "denied");
  EXPECT_FALSE(gui::wait_window(kPermissionTitle, 1s));
  EXPECT_FALSE(server.wait_report("frame shown", 0ms));
  EXPECT_TRUE(recorder.shown().empty());
}

}  // namespace

namespace {

// A service page sent with Cross-Origin-Opener-Policy makes the engine move the view to
// a new web process with a new page id; the page object must be there all the same.
TEST_F(CommandsWebFeatures, APageSentWithAnOpenerPolicyStillHasThePageObject) {
  server.add_page("/fr/rooms",
                  page("report({page: 'object', type: typeof window.__LUMORIA_DESKTOP__,"
                       " bridge: typeof window.__LUMORIA_BRIDGE__});"),
                  {{"Cross-Origin-Opener-Policy", "same-origin"}});
  start();
  auto seen = server.wait_report("object");
  ASSERT_TRUE(seen) << client->log();
  EXPECT_EQ((*seen)["type"], "object") << seen->dump();
}

}  // namespace

namespace {

// document.open() runs the page scripts again in the same global: the page object stays
// the one the page holds, with what the page added; a page's own object, fetch and
// XMLHttpRequest stay its own; the bridge and the page's Notification still answer.
TEST_F(CommandsWebFeatures, DocumentOpenKeepsThePageObjectAndThePagesOwnChanges) {
  server.add_page("/fr/rooms", page(R"(
    function facts(phase) {
      return {
        page: phase,
        sameObject: window.__LUMORIA_DESKTOP__ === window.firstObject,
        added: window.__LUMORIA_DESKTOP__ && window.__LUMORIA_DESKTOP__.added,
        sameFetch: window.fetch === window.firstFetch,
        sameOpen: XMLHttpRequest.prototype.open === window.firstOpen,
        sameSend: XMLHttpRequest.prototype.send === window.firstSend,
        sameNotification: window.Notification === window.firstNotification,
        permission: typeof Notification === 'function' ? Notification.permission : null,
        leftState: Object.getOwnPropertyNames(window).filter(function (k) { return /^__lumoria_shell_/.test(k); })
      };
    }
    function keep() {
      window.firstObject = window.__LUMORIA_DESKTOP__;
      window.firstFetch = window.fetch;
      window.firstOpen = XMLHttpRequest.prototype.open;
      window.firstSend = XMLHttpRequest.prototype.send;
      window.firstNotification = window.Notification;
    }
    function reopen(next) {
      document.open();
      document.write('<!doctype html><title>Service</title><body>reopened<script>' + next + '()<\/script></body>');
      document.close();
    }
    function afterFirst() {
      var seen = facts('reopened');
      window.__LUMORIA_BRIDGE__.invoke('plugin:notification|permission_state', {}).then(function (state) {
        seen.bridge = state;
        return report(seen);
      }).then(function () {
        // The page puts its own in place, and opens the document once more.
        var engineFetch = window.fetch;
        window.__LUMORIA_DESKTOP__ = {own: true};
        window.fetch = function (a, b) { return engineFetch(a, b); };
        XMLHttpRequest.prototype.open = function () {};
        XMLHttpRequest.prototype.send = function () {};
        window.Notification = function OwnNotification() {};
        keep();
        reopen('afterOwn');
      });
    }
    function afterOwn() {
      var seen = facts('reopened again');
      seen.own = window.__LUMORIA_DESKTOP__.own === true;
      report(seen);
    }
    if (!window.firstObject) {
      keep();
      window.__LUMORIA_DESKTOP__.added = 'by the page';
      addEventListener('load', function () { reopen('afterFirst'); });
    })"));
  start();
  auto first = server.wait_report("reopened");
  ASSERT_TRUE(first) << client->log();
  for (const char* key : {"sameObject", "sameFetch", "sameOpen", "sameSend", "sameNotification"})
    EXPECT_EQ((*first)[key], true) << key << ": " << first->dump();
  EXPECT_EQ((*first)["added"], "by the page");
  EXPECT_EQ((*first)["permission"], "default");
  EXPECT_EQ((*first)["bridge"], "default") << "the bridge does not answer after document.open";
  EXPECT_EQ((*first)["leftState"], Json::array()) << first->dump();

  auto again = server.wait_report("reopened again");
  ASSERT_TRUE(again) << client->log();
  for (const char* key : {"sameObject", "own", "sameFetch", "sameOpen", "sameSend", "sameNotification"})
    EXPECT_EQ((*again)[key], true) << key << ": " << again->dump();
}

// The stored answer is the page's from its first script on: once granted, the reloaded
// page reads "granted" before any round trip, at DOMContentLoaded and at load; after a
// reset in the same running client, the next document reads "default" from its start.
TEST_F(CommandsWebFeatures, AStoredNotificationAnswerIsThePermissionFromThePagesFirstScript) {
  // Read before the page's every other script; window.name numbers the loads.
  server.add_page(
      "/fr/rooms",
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Service</title><script>"
      "var load = Number(window.name || 0) + 1; window.name = String(load);"
      "var seen = {first: Notification.permission};"
      "document.addEventListener('DOMContentLoaded', function () { seen.ready = Notification.permission; });"
      "addEventListener('load', function () { seen.load = Notification.permission; });"
      "</script><script src=\"/report.js\"></script><script>" R"(
      addEventListener('load', function () {
        report({page: 'loaded ' + load, seen: seen}).then(function () {
          if (load === 2) return window.__LUMORIA_DESKTOP__.resetSitePermissions();
        });
      });
      addEventListener('click', function () {
        Notification.requestPermission().then(function (answer) {
          return report({page: 'permission', value: answer});
        }).then(function () { location.reload(); });
      }, {once: true});)"
      "</script></head><body style=\"margin:0;height:100vh\">features</body></html>");
  start();
  const Json none = {{"first", "default"}, {"ready", "default"}, {"load", "default"}};
  const Json granted = {{"first", "granted"}, {"ready", "granted"}, {"load", "granted"}};
  auto first = server.wait_report("loaded 1");
  ASSERT_TRUE(first) << client->log();
  EXPECT_EQ((*first)["seen"], none);

  auto dialog = ask_permission();
  ASSERT_TRUE(dialog) << client->log();
  std::this_thread::sleep_for(500ms);
  auto permission = answer(*dialog, "alt+a", "permission");
  ASSERT_TRUE(permission) << client->log();
  EXPECT_EQ((*permission)["value"], "granted");

  auto second = server.wait_report("loaded 2", 30s);
  ASSERT_TRUE(second) << client->log();
  EXPECT_EQ((*second)["seen"], granted) << "the stored grant was not the page's from its start";

  auto third = server.wait_report("loaded 3", 30s);
  ASSERT_TRUE(third) << "the reset did not reload the home page\n" << client->log();
  EXPECT_EQ((*third)["seen"], none) << "the reset grant was still the page's";
}

}  // namespace
