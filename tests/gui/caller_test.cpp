// Who a page call is judged as, in the real client: always the document that made it.
// A foreign document whose frame is on its way to the service (a navigation held open
// by the server, stopped, answered 204, a download or a redirect) keeps calling with its
// own URL and origin, and is refused; the service's own documents are still admitted.
#include <gtest/gtest.h>

#include "gui_support.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kRefused = "Command updater_get_status not allowed by ACL";

// What every test page shares: report(), settle(), and `probe(ms)`, which calls a command
// the service may call, again and again for `ms` milliseconds, and gives back each
// distinct way the calls settled. While its frame's navigation is pending the engine
// sends none of the document's own requests, so a page reports once its loads are
// stopped or abandoned; the test checks the server saw each navigation.
const char* kProbe = R"JS(
async function probe(ms) {
  var out = [], end = Date.now() + ms;
  do {
    var s = await settle(window.__LUMORIA_BRIDGE__.invoke('updater_get_status'), 3000);
    var o = s.state === 'resolved' ? 'admitted' : s.value;
    if (out.indexOf(o) < 0) out.push(o);
    await sleep(15);
  } while (Date.now() < end);
  return out;
}
)JS";

std::string page(const std::string& script, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Page</title>"
         "<script src=\"/report.js\"></script><script>" +
         std::string(kProbe) + script + "</script></head><body>" + body + "</body></html>";
}

// A foreign document that sends its own frame to the service in each way a load can be
// left pending or abandoned, and probes the bridge during each. `name` is the report's.
// The engine does not say which frame asks a question, so alert and confirm are judged
// as the main frame's document: only a main frame's attack asks them.
std::string foreign_attack(const std::string& name, bool dialogs) {
  const std::string d = dialogs ? "true" : "false";
  return page(R"JS(
(async function () {
  var S = 'http://localhost:3000';
  var r = {page: ')JS" + name + R"JS('}, dialogs = )JS" + d + R"JS(;
  r.own = await probe(0);
  if (dialogs) {
    r.alert = (alert('from a foreign page'), 'returned');
    r.confirm = confirm('from a foreign page');
  }
  location = S + '/held-' + r.page;
  r.pending = await probe(1500);
  if (dialogs) r.pendingConfirm = confirm('while on its way to the service');
  location = S + '/redirect-' + r.page;
  r.redirect = await probe(1500);
  window.stop();
  r.stopped = await probe(300);
  location = S + '/nocontent-' + r.page;
  r.nocontent = await probe(1000);
  location = S + '/attachment-' + r.page;
  r.download = await probe(1000);
  r.url = location.href;
  report(r);
})();
)JS");
}

void serve_attack_targets(gui::TestServer& server, const std::string& name) {
  server.hold("/held-" + name);
  server.add_response("/nocontent-" + name, 204);
  server.add_page("/attachment-" + name, "a,b\n1,2\n",
                  {{"Content-Type", "text/csv"}, {"Content-Disposition", "attachment; filename=\"report.csv\""}});
  server.add_response("/redirect-" + name, 302, {{"Location", "http://localhost:3000/redirected-" + name}});
  server.hold("/redirected-" + name);
}

// What the server saw, for a report that never came.
std::string requests_seen(const gui::TestServer& server) {
  std::string out;
  for (auto& r : server.requests()) out += std::to_string(r.port) + " " + r.method + " " + r.path + "\n";
  return out;
}

void expect_refused_throughout(const Json& r, bool dialogs) {
  SCOPED_TRACE(r.dump());
  EXPECT_EQ(r["own"], Json::array({kRefused}));
  if (dialogs) {
    EXPECT_EQ(r["alert"], "returned");
    EXPECT_EQ(r["confirm"], false);
    EXPECT_EQ(r["pendingConfirm"], false);
  }
  EXPECT_EQ(r["url"].get<std::string>().rfind("http://127.0.0.1:3001/", 0), 0u) << "the document never left";
  for (const char* step : {"pending", "redirect", "stopped", "nocontent", "download"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(r[step], Json::array({kRefused}));
  }
}

// Each way of leaving the frame's load pending was really taken.
void expect_navigations(gui::TestServer& server, const std::string& name) {
  for (const std::string path : {"/held-", "/redirected-", "/nocontent-", "/attachment-"})
    EXPECT_TRUE(server.wait_get(path + name, gui::kServicePort, 5s)) << path + name;
}

class Caller : public ::testing::Test {
 protected:
  void start() {
    ASSERT_TRUE(gui::wait_display());
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
  }
  void TearDown() override {
    gui::screenshot(gui::test_name());
    if (!client) return;
    EXPECT_TRUE(client->running()) << "a page's calls must never end the client\n" << client->log();
    if (auto w = gui::wait_window(kTitle, 5s)) gui::request_close(w->id);
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }
  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

TEST_F(Caller, AForeignFrameOnItsWayToTheServiceIsStillForeign) {
  // The service page, a frame of its own origin and the page after pushState are the
  // service; a foreign frame is refused before, during and after it sends itself there.
  server.add_page("/fr/rooms", page(R"JS(
addEventListener('load', async function () {
  var r = {page: 'service'};
  r.own = await probe(0);
  history.pushState({}, '', '/fr/rooms/pushed');
  r.pushed = await probe(0);
  r.frame = await settle(document.getElementById('same').contentWindow.__LUMORIA_BRIDGE__.invoke('updater_get_status'));
  report(r);
});
)JS", "<iframe id=\"same\" src=\"/same.html\"></iframe>"
      "<iframe src=\"http://127.0.0.1:3001/attack-frame.html\"></iframe>"));
  server.add_page("/same.html", page("probe(0).then(function (o) { report({page: 'same', own: o}); });"));
  server.add_page("/attack-frame.html", foreign_attack("frame", false));
  serve_attack_targets(server, "frame");
  start();

  auto service = server.wait_report("service", 60s);
  ASSERT_TRUE(service) << client->log();
  EXPECT_EQ((*service)["own"], Json::array({"admitted"}));
  EXPECT_EQ((*service)["pushed"], Json::array({"admitted"}));
  EXPECT_EQ((*service)["frame"]["state"], "resolved") << service->dump();
  auto same = server.wait_report("same", 30s);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["own"], Json::array({"admitted"}));

  auto frame = server.wait_report("frame", 90s);
  ASSERT_TRUE(frame) << client->log() << requests_seen(server);
  expect_refused_throughout(*frame, false);
  expect_navigations(server, "frame");
}

TEST_F(Caller, AForeignPageInTheMainWindowOnItsWayToTheServiceIsStillForeign) {
  // The service sends the window to a foreign page (a sign-in page, say), which then
  // tries every way of looking like the service; its alert and confirm are refused too,
  // and the client lives.
  server.add_page("/fr/rooms", page(
      "probe(0).then(function (o) { return report({page: 'service', own: o}); })"
      // The report is in before the window leaves: a new document ends the old one's fetches.
      ".then(function () { location = 'http://127.0.0.1:3001/attack-top.html'; });"));
  server.add_page("/attack-top.html", foreign_attack("top", true));
  serve_attack_targets(server, "top");
  start();

  auto service = server.wait_report("service", 60s);
  ASSERT_TRUE(service) << client->log();
  EXPECT_EQ((*service)["own"], Json::array({"admitted"}));
  auto top = server.wait_report("top", 90s);
  ASSERT_TRUE(top) << client->log() << requests_seen(server);
  expect_refused_throughout(*top, true);
  expect_navigations(server, "top");
}

TEST_F(Caller, AForeignFramesOversizedCallsAreRefusedWhileTheServiceIsAnswered) {
  // A foreign frame sends names and arguments far past the call's bounds, then calls
  // within them; each is refused with a short text, and the service page's own calls,
  // made all the while, keep being answered. The service's own oversized calls fail
  // clearly too, and its next call is answered.
  server.add_page("/fr/rooms", page(R"JS(
var B = window.__LUMORIA_BRIDGE__, frameDone = false;
addEventListener('message', function (e) { if (e.data === 'frame-done') frameDone = true; });
addEventListener('load', async function () {
  var r = {page: 'service', answered: 0, other: []};
  while (!frameDone) {
    var s = await settle(B.invoke('updater_get_status'), 20000);
    if (s.state === 'resolved') r.answered++;
    else if (r.other.indexOf(s.state + ' ' + s.value) < 0) r.other.push(s.state + ' ' + s.value);
    await sleep(5);
  }
  r.after = (await settle(B.invoke('updater_get_status'), 20000)).state;
  r.ownLarge = await settle(B.invoke('updater_get_status', {s: 'x'.repeat(5 << 20)}), 20000);
  r.ownLong = await settle(B.invoke('y'.repeat(300)), 20000);
  r.again = (await settle(B.invoke('updater_get_status'), 20000)).state;
  report(r);
});
)JS", "<iframe src=\"http://127.0.0.1:3001/big-calls.html\"></iframe>"));
  server.add_page("/big-calls.html", page(R"JS(
addEventListener('load', async function () {
  var B = window.__LUMORIA_BRIDGE__, r = {page: 'big-calls', names: []};
  var wait = 30000, name = 'x'.repeat(16 << 20);
  for (var i = 0; i < 8; i++) {
    var s = await settle(B.invoke(String.fromCharCode(97 + i) + name, {}), wait);
    r.names.push(s.state + ' ' + s.value);
  }
  r.string = await settle(B.invoke('updater_get_status', {s: 'x'.repeat(64 << 20)}), wait);
  r.bytes = await settle(B.invoke('updater_get_status', new Uint8Array(64 << 20)), wait);
  r.buffer = await settle(B.invoke('updater_get_status', new ArrayBuffer(64 << 20)), wait);
  r.items = await settle(B.invoke('updater_get_status', new Array(4 << 20).fill(0)), wait);
  r.within = await settle(B.invoke('updater_get_status', {s: 'x'.repeat(3 << 20)}), wait);
  r.ordinary = await settle(B.invoke('updater_get_status'), wait);
  parent.postMessage('frame-done', '*');
  report(r);
});
)JS"));
  start();

  const std::string too_large = "call too large: a page call may have 4 MiB at most";
  const std::string ellipsis = "\xE2\x80\xA6";
  auto frame = server.wait_report("big-calls", 240s);
  ASSERT_TRUE(frame) << client->log() << requests_seen(server);
  SCOPED_TRACE(frame->dump());
  ASSERT_EQ((*frame)["names"].size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ((*frame)["names"][i], "rejected Command " + std::string(1, char('a' + i)) + std::string(63, 'x') +
                                        ellipsis + " not allowed by ACL");
  for (const char* big : {"string", "bytes", "buffer", "items"}) {
    SCOPED_TRACE(big);
    EXPECT_EQ((*frame)[big], (Json{{"state", "rejected"}, {"value", too_large}}));
  }
  EXPECT_EQ((*frame)["within"], (Json{{"state", "rejected"}, {"value", kRefused}}));
  EXPECT_EQ((*frame)["ordinary"], (Json{{"state", "rejected"}, {"value", kRefused}}));

  auto service = server.wait_report("service", 60s);
  ASSERT_TRUE(service) << client->log();
  EXPECT_GE((*service)["answered"].get<int>(), 1) << service->dump();
  EXPECT_EQ((*service)["other"], Json::array()) << "every call of the service's was answered";
  EXPECT_EQ((*service)["after"], "resolved");
  EXPECT_EQ((*service)["ownLarge"], (Json{{"state", "rejected"}, {"value", too_large}}));
  EXPECT_EQ((*service)["ownLong"],
            (Json{{"state", "rejected"}, {"value", "Command " + std::string(64, 'y') + ellipsis + " not allowed by ACL"}}));
  EXPECT_EQ((*service)["again"], "resolved");
}

}  // namespace
