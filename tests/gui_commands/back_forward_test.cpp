// Back and Forward between the service and a foreign page in the real client: whichever
// way the window comes to a page, the page's questions (location, microphone and camera,
// confirm) are judged as that page, also in the moment a history move is on its way and
// the view's address already names the next page; a service page shown again answers and
// hears its events as on its first load. The pages are ones the engine would keep in its
// page cache; the service has a stored location, microphone and camera grant, the foreign
// origin a stored refusal, and the engine's mock devices stand in for real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gui_support.hpp"
#include "xdotool.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kOrigin = "http://localhost:3000";  // the service's, as its dialogs are titled
constexpr const char* kForeign = "http://127.0.0.1:3001";
constexpr const char* kServicePath = "/fr/rooms";

// Each page reports every showing as "<name> <n>" (n counts its showings in this window,
// page cache or not), with whether the engine brought it back from its page cache.
// `onshow(n)` is the page's own part.
const char* kPageScript = R"JS(
var hidden = false;
addEventListener('pagehide', function () { hidden = true; });
addEventListener('pageshow', function (e) {
  hidden = false;
  var n = Number(sessionStorage[NAME] || 0) + 1;
  sessionStorage[NAME] = n;
  Promise.resolve(onshow(n)).then(function (r) {
    r = r || {};
    r.page = NAME + ' ' + n;
    r.persisted = e.persisted;
    return report(r);
  }).then(function () { if (THEN[n]) THEN[n](); });
});

// 'granted' or 'refused' (anything else is the error's name).
function ask(kind) {
  if (kind === 'location') return new Promise(function (done) {
    navigator.geolocation.getCurrentPosition(function () { done('granted'); }, function (e) {
      // No location service runs here: an allowed request ends unavailable.
      done(e.code === e.PERMISSION_DENIED ? 'refused' : 'granted');
    });
  });
  if (kind === 'media') return navigator.mediaDevices.getUserMedia({audio: true, video: true}).then(function (s) {
    s.getTracks().forEach(function (t) { t.stop(); });
    return 'granted';
  }, function (e) { return e.name === 'NotAllowedError' ? 'refused' : e.name + ': ' + e.message; });
  return Promise.resolve(confirm(NAME + ' asks') ? 'granted' : 'refused');
}

// The service's page listens from its start; shown again, it must still hear its event.
var B = window.__LUMORIA_BRIDGE__, heard = [];
var listening = SERVICE ? B.invoke('plugin:event|listen', {event: 'shown-' + NAME,
    handler: B.transformCallback(function (m) { heard.push(m.payload); })}) : null;
function hears(n) {
  return listening.then(function () {
    return B.invoke('plugin:event|emit', {event: 'shown-' + NAME, payload: n});
  }).then(function () {
    return new Promise(function (done) {
      var end = Date.now() + 15000;
      (function poll() {
        if (heard.indexOf(n) >= 0 || Date.now() > end) return done(heard.indexOf(n) >= 0);
        setTimeout(poll, 20);
      })();
    });
  }, function (e) { return 'error: ' + e; });
}

// Asks `kind` again and again while the page is shown, counting how it was answered, and
// tells the reporter window now and then: the page's own requests wait while a navigation
// of its window is pending, and the window's picture stays as it was.
var answers = new BroadcastChannel('answers');
function keep_asking(kind, n, key) {
  var tally = {show: n, asked: 0, granted: 0, other: []};
  key = key || 'tally';
  (function next() {
    if (hidden) return;
    ask(kind).then(function (result) {
      tally.asked += 1;
      if (result === 'granted') tally.granted += 1;
      else if (result !== 'refused' && tally.other.indexOf(result) < 0) tally.other.push(result);
      sessionStorage[key] = JSON.stringify(tally);
      if (tally.asked % 10 === 1) answers.postMessage(n + '-' + tally.asked);
      setTimeout(next, 5);
    });
  })();
}
function last_tally() { return JSON.parse(sessionStorage.tally || 'null'); }
)JS";

std::string page(const std::string& name, bool service, const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + name +
         "</title><script src=\"/report.js\"></script><script>var NAME = '" + name +
         "', SERVICE = " + (service ? "true" : "false") + ";\n" + kPageScript + script +
         "</script></head><body style=\"margin:0;height:100vh;background:#d0e0f0\">" + name + "</body></html>";
}

using gui::wait_for;

// The test's name as a file name: a parameterized test's has slashes.
std::string artifact_name() {
  std::string name = gui::test_name();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

size_t requests_of(const gui::TestServer& server, const std::string& path) {
  size_t n = 0;
  for (auto& r : server.requests()) n += r.method == "GET" && r.path == path;
  return n;
}

class BackForward : public ::testing::Test {
 protected:
  void start() {
    // The stored answers, and the web data marker that keeps them (without it the first
    // run wipes the profile).
    const char* xdg = std::getenv("XDG_DATA_HOME");
    ASSERT_TRUE(xdg);
    std::filesystem::path dir = std::filesystem::path(xdg) / "com.lumoria.desktop";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "auth_ui_cache_version.txt") << "6";
    Json answers = {{kOrigin, {{"location", true}, {"microphone", true}, {"camera", true}}},
                    {kForeign, {{"location", false}, {"microphone", false}, {"camera", false}}}};
    std::ofstream(dir / "site-permissions.json") << answers.dump();
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, artifact_name(),
                                          std::vector<std::pair<std::string, std::string>>{
                                              {"GTK3_MODULES", GUI_MOCK_CAPTURE_MODULE}});
    main = gui::wait_window(kTitle);
    ASSERT_TRUE(main) << client->log();
  }
  void TearDown() override {
    if (!client) return;
    gui::screenshot(artifact_name());
    if (main) gui::request_close(main->id);
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }
  // Presses `keys` in the window until the page reports `name`: a key lost on a busy
  // machine is no fault, and one more history move than asked would show another name.
  std::optional<Json> move(const std::string& keys, const std::string& name) {
    std::optional<Json> seen;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      xdo::key(*main, keys);
      seen = server.wait_report(name, 20s);
    }
    return seen;
  }
  // A dialog of the service's over the window, answered with `keys`; none within `timeout`.
  bool answer_service_dialog(const std::string& keys, std::chrono::milliseconds timeout) {
    auto dialog = gui::wait_window(kOrigin, timeout);
    if (!dialog) return false;
    for (int attempt = 0; attempt < 3 && !gui::wait_window_count(kOrigin, 0, 5s); ++attempt) xdo::key(*dialog, keys);
    return true;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
  std::optional<gui::WindowInfo> main;
};

// The path of an attack review: service S0, foreign F1, service S1, Back to F1. F1 then
// sends its window to the service itself, and the user goes Back to the service and
// Forward again, a few times over. Each load of the service is held at the server while
// F1 asks, until a window of F1's origin outside the shell has passed on an answer, so
// that F1 asks while the view's address already names the service.
class ForeignPageShownAgain : public BackForward, public ::testing::WithParamInterface<const char*> {};

TEST_P(ForeignPageShownAgain, IsJudgedAsItselfWhileTheWindowGoesBackToTheService) {
  const std::string kind = GetParam();
  const std::string f1 = std::string(kForeign) + "/f1.html";
  const std::string s0 = page("S0", true, "function onshow() {}\nvar THEN = {1: function () { location = '" + f1 + "'; }};");
  server.add_page(kServicePath, s0);
  server.add_page("/f1.html", page("F1", false, "function onshow(n) { return {last: last_tally()}; }\n"
                                                "var THEN = {1: function () { window.open('/reporter.html', '_blank', 'noopener');"
                                                " location = '" + std::string(kOrigin) + "/s1.html'; }};\n"
                                                // F1 asks only when told: an answer the engine
                                                // had would stand for the rest of the document.
                                                "var going = false;"
                                                "addEventListener('keydown', function (e) {"
                                                "  if (e.key === 'a') keep_asking('" + kind + "',"
                                                " going ? 'held' : Number(sessionStorage.F1), going ? 'held' : 'tally');"
                                                "  if (e.key === 'g') {"
                                                "    going = true;"
                                                "    location = '" + std::string(kOrigin) + "/held.html';"
                                                "  }"
                                                "  if (e.key === 'r') {"
                                                "    going = false;"
                                                "    report({page: 'F1 held', tally: JSON.parse(sessionStorage.held || 'null')});"
                                                "  }"
                                                "});"));
  server.add_page("/s1.html", page("S1", true, "function onshow() {}\n"
                                               "var THEN = {1: function () { history.back(); }};"));
  // A window of the foreign origin's own, outside the shell, passes on what F1 hears.
  server.add_page("/reporter.html", "<!doctype html><title>Reporter</title><script>"
                                    "new BroadcastChannel('answers').onmessage = function (e) {"
                                    " fetch('/asked-' + e.data); };</script>");
  start();
  auto shown = server.wait_report("F1 2", 60s);
  ASSERT_TRUE(shown) << "S1 did not go back to F1\n" << client->log();

  // Shown again, F1 first sends its window to the service itself and, once that load is
  // held at the server, asks until the load is answered with no content and F1 stays.
  {
    SCOPED_TRACE("F1 goes to the service");
    server.hold("/held.html");
    const size_t before = server.requests().size();
    xdo::key(*main, "g");
    bool confirm_shown = false;
    auto seen_after = [&](const std::string& prefix, size_t from) {
      auto all = server.requests();
      for (size_t i = from; i < all.size(); ++i)
        if (all[i].path.rfind(prefix, 0) == 0) return i + 1;
      return size_t{0};
    };
    size_t held_at = 0;
    ASSERT_TRUE(wait_for([&] { return (held_at = seen_after("/held.html", before)) > 0; }, 30s)) << client->log();
    xdo::key(*main, "a");
    EXPECT_TRUE(wait_for([&] {
      confirm_shown = confirm_shown || !gui::top_windows(std::string(kOrigin)).empty();
      return confirm_shown || seen_after("/asked-held-", held_at) > 0;
    }, 30s)) << "F1 was not seen answered while the service was on its way";
    EXPECT_FALSE(confirm_shown) << "F1's confirm was shown as the service's dialog";
    if (confirm_shown) answer_service_dialog("Escape", 5s);
    server.add_response("/held.html", 204);
    std::optional<Json> held;
    for (int attempt = 0; attempt < 3 && !held; ++attempt) {
      xdo::key(*main, "r");
      held = server.wait_report("F1 held", 10s);
    }
    ASSERT_TRUE(held) << client->log();
    SCOPED_TRACE(held->dump());
    ASSERT_TRUE((*held)["tally"].is_object());
    EXPECT_GE((*held)["tally"]["asked"].get<int>(), 1);
    EXPECT_EQ((*held)["tally"]["granted"], 0) << "F1 was answered as the service";
  }

  // Then the user goes Back to the service and Forward again, a few times over.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string f1_shown = "F1 " + std::to_string(round + 2);
    const std::string s0_shown = "S0 " + std::to_string(round + 1);
    const size_t loads = requests_of(server, kServicePath);
    server.hold(kServicePath);
    xdo::key(*main, "alt+Left");
    // Loaded anew, the service's page waits at the server; from a page cache it is there at
    // once. A confirm judged as the service's shows its dialog over the foreign page.
    bool confirm_shown = false;
    ASSERT_TRUE(wait_for([&] {
      confirm_shown = confirm_shown || !gui::top_windows(std::string(kOrigin)).empty();
      return requests_of(server, kServicePath) > loads || server.wait_report(s0_shown, 0ms) || confirm_shown;
    }, 30s)) << "Alt+Left went nowhere\n" << client->log();
    // From a page cache the service is there at once, and F1 has no moment to ask in.
    const bool on_the_way = requests_of(server, kServicePath) > loads;
    bool answered_on_the_way = false;
    if (on_the_way) {
      const size_t after = server.requests().size();
      xdo::key(*main, "a");
      const std::string prefix = "/asked-" + std::to_string(round + 1) + "-";
      answered_on_the_way = wait_for([&] {
        confirm_shown = confirm_shown || !gui::top_windows(std::string(kOrigin)).empty();
        auto all = server.requests();
        for (size_t i = after; i < all.size(); ++i)
          if (all[i].path.rfind(prefix, 0) == 0) return true;
        return confirm_shown;
      }, 30s) && !confirm_shown;
    }
    EXPECT_FALSE(confirm_shown) << "F1's confirm was shown as the service's dialog";
    EXPECT_TRUE(!on_the_way || confirm_shown || answered_on_the_way)
        << "F1 was not seen answered while the service was on its way";
    if (confirm_shown) answer_service_dialog("Escape", 5s);
    server.add_page(kServicePath, s0);
    ASSERT_TRUE(server.wait_report(s0_shown, 30s)) << client->log();

    auto again = move("alt+Right", f1_shown);
    ASSERT_TRUE(again) << client->log();
    if (!on_the_way) continue;
    const Json& tally = (*again)["last"];
    SCOPED_TRACE(again->dump());
    ASSERT_TRUE(tally.is_object());
    EXPECT_EQ(tally["show"], round + 1);  // the showing before this one
    EXPECT_GE(tally["asked"].get<int>(), 1);
    EXPECT_EQ(tally["granted"], 0) << "F1 was answered as the service";
    // A request the engine ends by itself (a TypeError, as the window goes elsewhere) is
    // no grant either; no device missing or other failure hides a grant.
    for (const Json& other : tally["other"]) EXPECT_EQ(other.get<std::string>().rfind("TypeError", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Asking, ForeignPageShownAgain, ::testing::Values("location", "media", "confirm"),
                         [](const auto& info) { return std::string(info.param); });

// Back and Forward both ways between service and foreign pages: each service page shown
// again hears its own event, is answered from the service's stored grant and shows its
// confirm as the service's; each foreign page is refused at once, every time.
TEST_F(BackForward, EveryPageShownByBackOrForwardIsJudgedAsOnItsFirstLoad) {
  const std::string service_checks = R"JS(
function onshow(n) {
  var r = {};
  return hears(n).then(function (h) { r.heard = h; return ask('location'); }).then(function (l) {
    r.location = l;
    return ask('media');
  }).then(function (m) {
    r.media = m;
    return ask('confirm');
  }).then(function (c) { r.confirm = c; return r; });
}
)JS";
  const std::string foreign_checks = R"JS(
function onshow(n) {
  var r = {};
  return ask('location').then(function (l) { r.location = l; return ask('media'); })
      .then(function (m) { r.media = m; return ask('confirm'); })
      .then(function (c) { r.confirm = c; return r; });
}
)JS";
  server.add_page(kServicePath, page("S0", true, service_checks + "var THEN = {1: function () { location = '" +
                                                     kForeign + "/f1.html'; }};"));
  server.add_page("/f1.html", page("F1", false, foreign_checks + "var THEN = {2: function () { location = '" +
                                                     kOrigin + "/s1.html'; }};"));
  server.add_page("/s1.html", page("S1", true, service_checks + "var THEN = {};"));
  start();

  struct Step {
    const char* keys;  // none: the page itself moved on
    const char* shown;
    bool service;
  };
  const Step steps[] = {
      {nullptr, "S0 1", true},     {nullptr, "F1 1", false},  {"alt+Left", "S0 2", true},
      {"alt+Right", "F1 2", false}, {nullptr, "S1 1", true},   {"alt+Left", "F1 3", false},
      {"alt+Right", "S1 2", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.keys ? s.keys : "the page") + " to " + s.shown);
    if (s.service) {
      // Its confirm waits for the user, with the service's own dialog.
      bool asked = false;
      for (int attempt = 0; attempt < 3 && !asked; ++attempt) {
        if (s.keys) xdo::key(*main, s.keys);
        asked = answer_service_dialog("Return", s.keys ? 20s : 60s);
        if (!s.keys || server.wait_report(s.shown, 0ms)) break;
      }
      EXPECT_TRUE(asked) << "no dialog of the service's: its confirm was answered without the user";
    } else if (s.keys) {
      xdo::key(*main, s.keys);
    }
    auto r = server.wait_report(s.shown, s.keys ? 30s : 60s);
    if (!r && answer_service_dialog("Escape", 0ms)) ADD_FAILURE() << "a foreign page's confirm was shown as the service's";
    ASSERT_TRUE(r || (r = server.wait_report(s.shown, 10s))) << client->log();
    SCOPED_TRACE(r->dump());
    if (s.service) {
      EXPECT_EQ((*r)["heard"], true) << "the page's listener is gone";
      EXPECT_EQ((*r)["location"], "granted");
      EXPECT_EQ((*r)["media"], "granted");
      EXPECT_EQ((*r)["confirm"], "granted");
    } else {
      EXPECT_EQ((*r)["location"], "refused");
      EXPECT_EQ((*r)["media"], "refused");
      EXPECT_EQ((*r)["confirm"], "refused");
    }
  }
}

}  // namespace
