// The page object and the page scripts of the real client, in its real web view, against
// the loopback service (SITE_ORIGIN http://localhost:3000).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gui_support.hpp"
#include "lumoria/version.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Lumoria";

std::string page(const std::string& script, const std::string& body = "",
                 const std::string& title = "Service") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><script src=\"/report.js\"></script><script>" + script +
         "</script></head><body style=\"margin:0;background:#dde7f0\">" + body + "</body></html>";
}

// Returns an empty path when the variable is unset; the handler test rejects that before building
// files under it, while the storage test uses the result unchecked.
fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

class Commands : public ::testing::Test {
 protected:
  // Starts the client with no arguments and the running test's name as its third argument; callers
  // that need the window wait for it themselves.
  void start() { client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name()); }
  // Every test ends here: the main window must appear within 5s and accept a close request, and
  // the client must then exit with status 0 within 20s, so a crash or hang on the way out fails
  // the test.
  void close_main() {
    auto w = gui::wait_window(kTitle, 5s);
    ASSERT_TRUE(w) << client->log();
    ASSERT_TRUE(gui::request_close(w->id));
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

// The page asks for the custom-scheme callback address by fetch and by XHR; both must end at the
// service's callback path on its own origin with the query kept and the trailing desktop segment
// gone.
TEST_F(Commands, CallbackRequestsByFetchAndXhrReachTheServiceWithoutDesktop) {
  const char* target = "lumoria://localhost/fr/sso-callback/desktop?code=1";
  server.add_page("/fr/sso-callback", "callback");
  server.add_page("/fr/rooms", page(std::string("var target = '") + target + "';" + R"(
    var viaFetch = fetch(target).then(function (r) { return r.url; }, function (e) { return 'failed: ' + e; });
    var viaXhr = new Promise(function (resolve) {
      var x = new XMLHttpRequest();
      x.open('GET', target);
      x.onload = function () { resolve(x.responseURL); };
      x.onerror = function () { resolve('failed'); };
      x.send();
    });
    Promise.all([viaFetch, viaXhr]).then(function (urls) {
      report({page: 'rewrite', fetch: urls[0], xhr: urls[1]});
    });)"));
  start();
  auto seen = server.wait_report("rewrite");
  ASSERT_TRUE(seen) << client->log();
  EXPECT_EQ((*seen)["fetch"], "http://localhost:3000/fr/sso-callback?code=1");
  EXPECT_EQ((*seen)["xhr"], "http://localhost:3000/fr/sso-callback?code=1");
  // Two hits are expected, one from fetch and one from XHR, and no request that reached the server
  // may still carry the desktop segment.
  int hits = 0;
  for (const auto& r : server.requests()) {
    if (r.method == "GET" && r.path == "/fr/sso-callback") ++hits;
    EXPECT_EQ(r.path.find("/desktop"), std::string::npos) << r.path;
  }
  EXPECT_EQ(hits, 2);
  close_main();
}

// Each call is wrapped by settle into a state and value pair, so one rejection does not stop
// Promise.all and every outcome is reported together with the page object's sorted method names.
TEST_F(Commands, ThePageObjectsCallsReachTheRouter) {
  server.add_page("/fr/rooms", page(R"(
    var d = window.__LUMORIA_DESKTOP__;
    Promise.all([
      settle(d.updaterGetStatus()),
      settle(d.showNativeNotification('', ' ')),
      settle(d.showNativeNotification('Hello', 'World')),
      settle(d.updaterDownload()),
      settle(d.updaterInstallRelaunch()),
      settle(window.__LUMORIA_BRIDGE__.invoke('no_such_command'))
    ]).then(function (r) {
      report({page: 'calls', methods: Object.keys(d).sort(), status: r[0], blank: r[1], shown: r[2],
              download: r[3], install: r[4], unknown: r[5]});
    });)"));
  start();
  auto seen = server.wait_report("calls", 40s);
  ASSERT_TRUE(seen) << client->log();
  EXPECT_EQ((*seen)["methods"],
            Json::array({"onUpdaterStateChange", "pickAdImage", "resetSitePermissions", "showNativeNotification",
                         "updaterCheck", "updaterDownload", "updaterGetStatus", "updaterInstallRelaunch"}));
  // With the updater disabled, the status is idle and carries only the built version; every field
  // about a new release is null.
  EXPECT_EQ((*seen)["status"], (Json{{"state", "resolved"},
                                     {"value",
                                      {{"enabled", false},
                                       {"phase", "idle"},
                                       {"currentVersion", std::string(lumoria::kVersion)},
                                       {"newVersion", nullptr},
                                       {"notes", nullptr},
                                       {"progressPercent", nullptr},
                                       {"error", nullptr}}}}));
  // An empty title with a blank body resolves to null, while the call with real text below reaches
  // the notification facility.
  EXPECT_EQ((*seen)["blank"], (Json{{"state", "resolved"}, {"value", nullptr}}));
  // The test's session bus has no notification service: the facility's error comes back.
  EXPECT_EQ((*seen)["shown"]["state"], "rejected");
  EXPECT_TRUE((*seen)["shown"]["value"].is_string() && !(*seen)["shown"]["value"].get<std::string>().empty())
      << seen->dump();
  // Download is refused because the status above reports the updater as disabled, and install is
  // refused because no update is ready; an unknown command is rejected by the access list with its
  // name in the message.
  EXPECT_EQ((*seen)["download"], (Json{{"state", "rejected"}, {"value", "updater_disabled"}}));
  EXPECT_EQ((*seen)["install"], (Json{{"state", "rejected"}, {"value", "update_not_ready"}}));
  EXPECT_EQ((*seen)["unknown"], (Json{{"state", "rejected"}, {"value", "Command no_such_command not allowed by ACL"}}));
  close_main();
}

TEST_F(Commands, APrimaryClickOnANewWindowLinkGoesToTheSystemHandler) {
  // A stand-in browser: the desktop's default https handler records what it is given, and
  // the umask it was started with: the user's, not the one the client keeps its profile
  // private with.
  fs::path data = env_dir("XDG_DATA_HOME"), config = env_dir("XDG_CONFIG_HOME");
  ASSERT_FALSE(data.empty() || config.empty()) << "run through tests/support/gui-run.sh";
  fs::path record = data / "opened.txt";
  fs::path script = data / "record-url.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$(umask)\" >> '" << record.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / "lumoria-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
  fs::create_directories(config);
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=lumoria-test-browser.desktop\n"
                                             "x-scheme-handler/http=lumoria-test-browser.desktop\n";

  ::umask(022);  // the client's, as a child of this process
  // The link is fixed over the whole viewport, so a click at the window's centre always lands on
  // it; the listener reports in a zero timeout so defaultPrevented reflects any handler that ran
  // after it.
  server.add_page("/fr/rooms",
                  page("addEventListener('click', function (e) {"
                       "  setTimeout(function () { report({page: 'clicked', prevented: e.defaultPrevented,"
                       "    url: location.href}); }, 0); });"
                       "addEventListener('load', function () { report({page: 'ready'}); });",
                       "<a href=\"https://example.com/offer?x=1\" target=\"_blank\" style=\"display:block;"
                       "position:fixed;inset:0;background:#9ab\">offer</a>"));
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  ASSERT_TRUE(server.wait_report("ready")) << client->log();
  std::optional<Json> clicked;
  for (int attempt = 0; attempt < 5 && !clicked; ++attempt) {  // a click lost on a busy machine is no fault
    ASSERT_TRUE(gui::click(*w, w->width / 2, w->height / 2));
    clicked = server.wait_report("clicked", 6s);
  }
  ASSERT_TRUE(clicked) << client->log();
  EXPECT_EQ((*clicked)["prevented"], true) << "the opener took the click";
  EXPECT_EQ((*clicked)["url"], "http://localhost:3000/fr/rooms");

  // Polls the record file up to 100 times at 100ms, about 10s, until the handler has written its
  // line.
  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, opened);
    if (opened.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(opened, "https://example.com/offer?x=1 0022") << client->log();
  // No window of the client's own was opened for the link.
  std::this_thread::sleep_for(500ms);
  // After a short settle, exactly one top window, the main one, must remain.
  EXPECT_EQ(gui::top_windows().size(), 1u);
  close_main();
}

// The first page gets its cookie from the response header, stores a value, reports both, then
// polls /go every 100ms until it answers ok, and only then asks for the reset.
TEST_F(Commands, ResetSitePermissionsWipesCookiesAndStorageAndGoesHome) {
  // First visit: a cookie, a stored value, then the reset once the test has swapped the page.
  server.add_page("/fr/rooms",
                  page("localStorage.setItem('k', 'kept');"
                       "report({page: 'before', cookie: document.cookie, stored: localStorage.getItem('k')})"
                       ".then(function wait() {"
                       "  return fetch('/go').then(function (r) { return r.ok ? null : sleep(100).then(wait); });"
                       "}).then(function () { return window.__LUMORIA_DESKTOP__.resetSitePermissions(); });"),
                  {{"Set-Cookie", "session=abc123; Max-Age=86400; Path=/"}});
  start();
  auto before = server.wait_report("before");
  ASSERT_TRUE(before) << client->log();
  EXPECT_EQ((*before)["cookie"], "session=abc123");
  EXPECT_EQ((*before)["stored"], "kept");
  // Local storage is written behind the page: the reset is sent once the value is in the
  // engine's database, so that no write of it can come after the clearing.
  const fs::path stored = env_dir("XDG_DATA_HOME") / "com.lumoria.desktop/webview/localstorage";
  auto value_on_disk = [&] {
    // The string is 8 bytes, each letter followed by a zero byte, and it is looked for in both the
    // database and its write-ahead log, since the value may sit in either.
    const std::string kept("k\0e\0p\0t\0", 8);  // the engine keeps values as UTF-16
    for (const char* name : {"http_localhost_3000.localstorage", "http_localhost_3000.localstorage-wal"}) {
      std::ifstream in(stored / name, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(kept) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(gui::wait_for(value_on_disk, 30s)) << "the stored value never reached " << stored << "\n" << client->log();

  // The page is swapped before /go exists, so the page loaded after the reset is the one that
  // reports what survived.
  server.add_page("/fr/rooms", page("report({page: 'after', cookie: document.cookie, "
                                    "stored: localStorage.getItem('k'), url: location.href});"));
  server.add_page("/go", "go");
  auto after = server.wait_report("after");
  ASSERT_TRUE(after) << client->log();
  EXPECT_EQ((*after)["cookie"], "");
  EXPECT_EQ((*after)["stored"], nullptr);
  EXPECT_EQ((*after)["url"], "http://localhost:3000/fr/rooms");
  auto requests = server.requests();
  // Searching from the end finds the last GET of the home path, the load that followed the reset,
  // and that request must have been sent without any cookie.
  auto last_home = std::find_if(requests.rbegin(), requests.rend(), [](const gui::Request& r) {
    return r.method == "GET" && r.path == "/fr/rooms";
  });
  ASSERT_NE(last_home, requests.rend());
  EXPECT_EQ(last_home->cookie, "") << "the home request carries no cookie";
  close_main();
}

}  // namespace
