// The real client in a real window, against a loopback service (SITE_ORIGIN
// http://localhost:3000): window, start page, user agent, scripts, new windows,
// navigation, the profile and closing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui_support.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

// Both wait_window and top_windows compare titles exactly, so the main window is found only while
// its title is exactly this string.
constexpr const char* kTitle = "Lumoria";

// Pages on the service origin report what they see to the test server.
std::string page(const std::string& head_script, const std::string& body = "") {
  // report.js comes before the inline script so that head_script can call report; since no test
  // registers it, the test server serves it from the pages directory.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Service</title>"
         "<script src=\"/report.js\"></script><script>" +
         head_script + "</script></head><body style=\"margin:0;background:#dde7f0\">" + body + "</body></html>";
}

// Evaluated inside the page. typeof gives "object" when a global is defined and "undefined" when
// it is not. suffix is turned into null because JSON serialisation drops undefined properties, and
// the tests compare that field with nullptr.
const char* kSeen =
    "{ua: navigator.userAgent, desktop: typeof window.__LUMORIA_DESKTOP__, "
    "bridge: typeof window.__LUMORIA_BRIDGE__, "
    "suffix: window.__LUMORIA_OAUTH_DESKTOP_CALLBACK_SUFFIX === undefined ? null : "
    "window.__LUMORIA_OAUTH_DESKTOP_CALLBACK_SUFFIX, url: location.href}";

// For example, report_seen("rooms") posts the seen object with page "rooms", which
// wait_report("rooms") then finds. The name goes between double quotes unescaped, so it must not
// contain a quote.
std::string report_seen(const std::string& name) {
  return "var seen = " + std::string(kSeen) + "; seen.page = \"" + name + "\"; report(seen);";
}

// server is declared before client, so it is destroyed after it: a client still running is killed
// before the servers stop.
class Client : public ::testing::Test {
 protected:
  // The X display must answer before the client is spawned. Assigning client destroys any earlier
  // Child, which kills it if it has not exited. The suffix (for example "-first" and "-second")
  // gives each run in one test its own log.
  void start(const std::string& log_suffix = "", const char* exe = GUI_CLIENT_EXE) {
    ASSERT_TRUE(gui::wait_display());
    client = std::make_unique<gui::Child>(exe, std::vector<std::string>{}, gui::test_name() + log_suffix);
  }
  // The service page calls, then sends the window to the development server's address,
  // whose page calls too.
  void start_on_the_development_server(const char* exe) {
    // NAME and NEXT are placeholders filled in by the script lambda. Because the report is awaited
    // before NEXT runs, the site's report reaches the server before the page navigates away.
    const std::string call =
        "(async function(){ var r = {page: NAME, url: location.href, "
        "call: await settle(window.__LUMORIA_BRIDGE__.invoke('updater_get_status'))}; await report(r); NEXT })();";
    auto script = [&](const std::string& name, const std::string& next) {
      std::string s = call;
      s.replace(s.find("NAME"), 4, "'" + name + "'");
      s.replace(s.find("NEXT"), 4, next);
      return s;
    };
    server.add_page("/fr/rooms", page(script("site", "location.href = 'http://127.0.0.1:3000/dev.html';")));
    server.add_page("/dev.html", page(script("dev", "")));
    start("", exe);
  }
  // Closes the main window as a person would and expects the process to end with 0.
  void close_main() {
    // The client gets up to 20 s to exit after the close request, and a non-zero code or timeout
    // fails the test with its log.
    auto w = gui::wait_window(kTitle, 5s);
    ASSERT_TRUE(w) << client->log();
    ASSERT_TRUE(gui::request_close(w->id));
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }
  // The client's profile directory. The tests read cookies.sqlite and site-permissions.json from
  // it after a run.
  static std::filesystem::path data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    return std::filesystem::path(xdg ? xdg : "") / "com.lumoria.desktop";
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

TEST_F(Client, OpensTheWindowOnTheServicePageWithItsUserAgentAndScripts) {
  server.add_page("/fr/rooms", page(report_seen("rooms"), "<h1>Rooms</h1><iframe src=\"/frame.html\"></iframe>"));
  server.add_page("/frame.html", page(report_seen("frame"), "<p>frame</p>"));
  start();

  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  // The test expects a 1600x1000 screen: x = (1600 - 1320) / 2 = 140 and y = (1000 - 860) / 2 =
  // 70.
  EXPECT_EQ(w->width, 1320);
  EXPECT_EQ(w->height, 860);
  ASSERT_TRUE(w->min_size);
  EXPECT_EQ(*w->min_size, std::make_pair(960, 640));
  EXPECT_EQ(w->x, (1600 - 1320) / 2) << "centred";
  EXPECT_EQ(w->y, (1000 - 860) / 2) << "centred";

  // The embedded start page (local origin) sends the window on to HOME_URL: the first
  // thing the service hears of is that request.
  auto home = server.wait_get("/fr/rooms");
  ASSERT_TRUE(home) << client->log();
  // The first recorded request being /fr/rooms shows that the start page is not fetched from the
  // service.
  auto all = server.requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().path, "/fr/rooms");
  EXPECT_EQ(home->user_agent, gui::kClientUserAgent);

  auto rooms = server.wait_report("rooms");
  auto frame = server.wait_report("frame");
  ASSERT_TRUE(rooms && frame) << client->log();
  EXPECT_EQ((*rooms)["ua"], gui::kClientUserAgent);
  EXPECT_EQ((*rooms)["url"], "http://localhost:3000/fr/rooms");
  EXPECT_EQ((*rooms)["desktop"], "object") << "the initialization script runs in the main frame";
  EXPECT_EQ((*rooms)["suffix"], "/sso-callback");
  EXPECT_EQ((*frame)["bridge"], "object") << "frames get the shell's bridge";
  EXPECT_EQ((*frame)["desktop"], "undefined") << "but not the initialization script";
  EXPECT_EQ((*frame)["suffix"], nullptr);
  // Only GETs are checked, and these include report.js and frame.html. The report POSTs are left
  // out.
  for (const auto& r : server.requests())
    if (r.method == "GET") {
      EXPECT_EQ(r.user_agent, gui::kClientUserAgent) << r.path;
    }

  std::this_thread::sleep_for(500ms);  // let the page paint for the picture
  gui::screenshot(gui::test_name());
  close_main();
}

TEST_F(Client, NewWindowRequestOpensAPlainWindowOutsideTheShell) {
  // The handler is on the window from the start, so a click counts however early it comes;
  // a user gesture is what lets a page open a window.
  server.add_page("/fr/rooms", page("var opened = false;"
                                    "addEventListener('click', function () {"
                                    "  if (!opened) { opened = true; window.open('/popup.html'); } });"
                                    "addEventListener('load', function () { " +
                                    report_seen("rooms") + " });"));
  server.add_page("/popup.html", "<!doctype html><html><head><title>Popup</title><script src=\"/report.js\"></script>"
                                 "<script>var seen = " + std::string(kSeen) +
                                     "; seen.page = 'popup'; seen.opener = !!window.opener; report(seen);"
                                     "</script></head><body>popup</body></html>");
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  ASSERT_TRUE(server.wait_report("rooms")) << client->log();

  std::optional<Json> popup;
  // There are up to five clicks with 6 s each, so up to 30 s. The page's opened flag keeps a
  // second click that does land from opening a second popup.
  for (int attempt = 0; attempt < 5 && !popup; ++attempt) {  // a click lost on a busy machine is no fault
    ASSERT_TRUE(gui::click(*w, w->width / 2, w->height / 2));
    popup = server.wait_report("popup", 6s);
  }
  ASSERT_TRUE(popup) << client->log();
  EXPECT_NE((*popup)["ua"], gui::kClientUserAgent) << "the popup has none of the client's settings";
  EXPECT_EQ((*popup)["bridge"], "undefined") << popup->dump();
  EXPECT_EQ((*popup)["desktop"], "undefined");
  EXPECT_EQ((*popup)["opener"], true);
  auto get = server.wait_get("/popup.html");
  ASSERT_TRUE(get);
  EXPECT_NE(get->user_agent, gui::kClientUserAgent);

  auto popup_window = gui::wait_window("Popup");
  ASSERT_TRUE(popup_window) << "a second window";
  // Exactly one window titled as the main window exists, so the popup did not become a second
  // shell window.
  EXPECT_EQ(gui::top_windows(std::string(kTitle)).size(), 1u);
  std::this_thread::sleep_for(500ms);  // let both windows paint for the picture
  gui::screenshot(gui::test_name());

  // Closing the popup leaves the client running.
  ASSERT_TRUE(gui::request_close(popup_window->id));
  EXPECT_TRUE(gui::wait_window_count("Popup", 0, 10s));
  // The short pause lets an exit caused by the popup closing show up before running() is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(client->running());
  close_main();
}

TEST_F(Client, APageCannotCloseTheMainWindowButOpensWindowsWithoutAClickThatMayCloseThemselves) {
  // A browser ignores window.close() for a window no script opened; window.open needs no
  // gesture (the new-window handler decides), and what a page opened may close itself.
  server.add_page("/fr/rooms", page(
      "addEventListener('load', function () { window.close();"
      "  setTimeout(async function () {"
      "    var w = window.open('/closing-popup.html');"
      "    await report({page: 'rooms', opened: w !== null});"
      "  }, 50); });"));
  server.add_page("/closing-popup.html",
                  "<!doctype html><html><head><title>Popup</title><script src=\"/report.js\"></script></head>"
                  "<body><script>report({page: 'popup'}).then(function () { window.close(); });</script></body></html>");
  start();
  auto rooms = server.wait_report("rooms");
  ASSERT_TRUE(rooms) << client->log();
  EXPECT_EQ((*rooms)["opened"], true) << "a script opened a window without a click";
  ASSERT_TRUE(server.wait_report("popup")) << client->log();
  // The popup closes itself only after its report resolves, so its window count can reach zero
  // only after the earlier wait_report succeeded.
  EXPECT_TRUE(gui::wait_window_count("Popup", 0, 20s)) << "the page it opened closed itself";
  EXPECT_TRUE(client->running()) << client->log();
  ASSERT_TRUE(gui::wait_window(kTitle, 5s)) << "the main window is still there";
  close_main();
}

TEST_F(Client, TheShippedBuildRefusesTheDevelopmentServer) {
  start_on_the_development_server(GUI_SHIPPED_CLIENT_EXE);
  auto site = server.wait_report("site");
  auto dev = server.wait_report("dev");
  ASSERT_TRUE(site && dev) << client->log();
  EXPECT_EQ((*site)["url"], "http://localhost:3000/fr/rooms");
  EXPECT_EQ((*site)["call"]["state"], "resolved") << "the plain-http site origin's own grants admit it";
  EXPECT_EQ((*dev)["url"], "http://127.0.0.1:3000/dev.html");
  // The rejection text is compared exactly, so any change to the client's error message fails this
  // test.
  EXPECT_EQ((*dev)["call"], (Json{{"state", "rejected"}, {"value", "Command updater_get_status not allowed by ACL"}}));
  close_main();
}

TEST_F(Client, ADevelopmentBuildAdmitsTheDevelopmentServer) {
  start_on_the_development_server(GUI_CLIENT_EXE);
  auto dev = server.wait_report("dev");
  ASSERT_TRUE(dev) << client->log();
  EXPECT_EQ((*dev)["url"], "http://127.0.0.1:3000/dev.html");
  EXPECT_EQ((*dev)["call"]["state"], "resolved");
  EXPECT_TRUE((*dev)["call"]["value"].is_object());
  close_main();
}

TEST_F(Client, NavigationToAnotherOriginProceedsWithTheScript) {
  // Both ports serve from the same page map, so /other.html is also available on the other port.
  // wait_get with kOtherPort matches only requests recorded on that port.
  server.add_page("/fr/rooms", page(report_seen("rooms") + "location.href = 'http://127.0.0.1:3001/other.html';"));
  server.add_page("/other.html", page(report_seen("other")));
  start();
  auto other = server.wait_get("/other.html", gui::kOtherPort);
  ASSERT_TRUE(other) << client->log();
  EXPECT_EQ(other->user_agent, gui::kClientUserAgent);
  auto seen = server.wait_report("other");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["url"], "http://127.0.0.1:3001/other.html");
  EXPECT_EQ((*seen)["desktop"], "object") << "the initialization script runs on every origin's main frame";
  close_main();
}

TEST_F(Client, ProfileKeepsCookiesAndStorageBetweenRuns) {
  server.add_page("/fr/rooms",
                  page("localStorage.setItem('k', 'kept'); report({page: 'first', cookie: document.cookie});"),
                  {{"Set-Cookie", "session=abc123; Max-Age=86400; Path=/"}});
  start("-first");
  ASSERT_TRUE(server.wait_report("first")) << client->log();
  std::this_thread::sleep_for(1500ms);  // local storage is written behind the page
  close_main();
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "webview" / "cookies.sqlite"));

  // This replaces the first run's page at the same path before the second client starts.
  server.add_page("/fr/rooms", page("report({page: 'second', cookie: document.cookie, "
                                    "stored: localStorage.getItem('k')});"));
  start("-second");
  auto second = server.wait_report("second");
  ASSERT_TRUE(second) << client->log();
  EXPECT_EQ((*second)["cookie"], "session=abc123");
  EXPECT_EQ((*second)["stored"], "kept");
  auto requests = server.requests();
  // The search runs from the end because the first run's request to /fr/rooms also matches and had
  // no cookie yet.
  auto last_home = std::find_if(requests.rbegin(), requests.rend(), [](const gui::Request& r) {
    return r.method == "GET" && r.path == "/fr/rooms";
  });
  ASSERT_NE(last_home, requests.rend());
  EXPECT_EQ(last_home->cookie, "session=abc123");
  close_main();
}

}  // namespace

namespace {

TEST_F(Client, PermissionRequestIsAskedOnceAndRemembered) {
  // The engine takes a request only from a user gesture.
  server.add_page("/fr/rooms", page("var asked = false;"
                                    "addEventListener('click', function () { if (asked) return; asked = true;"
                                    "  Notification.requestPermission().then(function (p) {"
                                    "    report({page: 'asked', answer: p}); }); });"
                                    "addEventListener('load', function () { report({page: 'ready'}); });"));
  start("-first");
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w && server.wait_report("ready")) << client->log();
  std::optional<gui::WindowInfo> dialog;
  // There are up to three clicks, each waiting 8 s for the dialog, because the page asks only on a
  // click it actually receives.
  for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
    ASSERT_TRUE(gui::click(*w, w->width / 3, w->height / 3));
    dialog = gui::wait_window("Permission request", 8s);
  }
  ASSERT_TRUE(dialog) << (server.wait_report("asked", 1s) ? server.wait_report("asked", 1s)->dump() : "no answer") << "\n" << "nothing is granted silently: the user is asked\n" << client->log();
  std::this_thread::sleep_for(300ms);
  gui::screenshot(gui::test_name());
  ASSERT_TRUE(gui::press_keys(*dialog, "alt+a"));  // "_Allow"
  auto asked = server.wait_report("asked", 15s);
  ASSERT_TRUE(asked) << client->log();
  EXPECT_EQ((*asked)["answer"], "granted");

  std::ifstream in(data_dir() / "site-permissions.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing without exceptions turns a missing or unreadable file into a discarded value, which
  // never equals the expected object, so the test fails instead of throwing.
  EXPECT_EQ(Json::parse(ss.str(), nullptr, false), (Json{{"http://localhost:3000", {{"notifications", true}}}}));
  close_main();

  // The next run answers from the stored decision without asking (the page's
  // Notification learns it from the client just after the document's first scripts).
  server.add_page("/fr/rooms", page("(function poll(n) {"
                                    "  if (Notification.permission !== 'default' || n > 100)"
                                    "    report({page: 'again', permission: Notification.permission});"
                                    "  else setTimeout(function () { poll(n + 1); }, 50);"
                                    "})(0);"));
  start("-second");
  auto again = server.wait_report("again");
  ASSERT_TRUE(again) << client->log();
  EXPECT_EQ((*again)["permission"], "granted");
  // No window titled "Permission request" exists, so the second run answered without asking.
  EXPECT_TRUE(gui::top_windows(std::string("Permission request")).empty());
  close_main();
}

}  // namespace
