// The page bridge in a real web view: answers, refusals, the invoke key, which frame
// called, and events, through a shell program with test commands (bridge_host).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gui_support.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

Json settled(const char* state, Json value) { return Json{{"state", state}, {"value", std::move(value)}}; }

std::string page_file(const std::string& name) {
  std::ifstream in(gui::pages_dir() + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Bridge : public ::testing::Test {
 protected:
  void start(const std::string& url, std::vector<std::string> more = {}) {
    ASSERT_TRUE(gui::wait_display());
    more.insert(more.begin(), url);
    host = std::make_unique<gui::Child>(GUI_BRIDGE_HOST_EXE, std::move(more), gui::test_name(),
                                        std::vector<std::pair<std::string, std::string>>{
                                            {"LUMORIA_TEST_PAGES", gui::pages_dir()}});
  }
  void TearDown() override {
    gui::screenshot(gui::test_name());
    if (host && host->running()) {
      if (auto w = gui::top_windows("Bridge test"); !w.empty()) gui::request_close(w.front().id);
      EXPECT_EQ(host->wait_exit(15s), 0) << host->log();
    }
  }
  gui::TestServer server;
  std::unique_ptr<gui::Child> host;
};

TEST_F(Bridge, AStartPageThatOnlyForwardsRunsNoPageScriptsAndThePageItLeadsToDoes) {
  start("forward.html?from=start#top", {"--forwarding-start-page"});
  auto forward = server.wait_report("forward");
  ASSERT_TRUE(forward) << host->log();
  EXPECT_EQ((*forward)["bridge"], "undefined");
  EXPECT_EQ((*forward)["framed"], "object") << "a frame of another page keeps the scripts";
  auto next = server.wait_report("bridge");
  ASSERT_TRUE(next) << host->log();
  EXPECT_EQ((*next)["url"], "lumoria-shell://localhost/bridge.html");
  EXPECT_EQ((*next)["keys"], Json::array({"invoke", "transformCallback"}));
  EXPECT_EQ((*next)["echo"], settled("resolved", Json{{"a", 1}, {"s", "x"}}));
}

TEST_F(Bridge, CallsSettleOnceWithTheirAnswer) {
  start("bridge.html");
  auto r = server.wait_report("bridge");
  ASSERT_TRUE(r) << host->log();
  EXPECT_EQ((*r)["url"], "lumoria-shell://localhost/bridge.html");
  EXPECT_EQ((*r)["keys"], Json::array({"invoke", "transformCallback"}));
  EXPECT_EQ((*r)["hasEvents"], false);
  EXPECT_EQ((*r)["rawNative"], "undefined") << "the page must not reach the native function";
  EXPECT_EQ((*r)["echo"], settled("resolved", Json{{"a", 1}, {"s", "x"}}));
  EXPECT_EQ((*r)["noArgs"], settled("resolved", Json::object()));
  EXPECT_EQ((*r)["fail"], settled("rejected", "it broke"));
  EXPECT_EQ((*r)["twice"], settled("resolved", 1)) << "only the first answer counts";
  EXPECT_EQ((*r)["notUtf8"], settled("rejected", "invalid reply from the native side"));
  EXPECT_EQ((*r)["later"], settled("resolved", Json{{"later", true}})) << "answered from another thread";
  EXPECT_EQ((*r)["unknown"], settled("rejected", "Command nope not found"));
  EXPECT_EQ((*r)["pluginRefused"], settled("rejected", "Command plugin:window|title not allowed by ACL"));
  EXPECT_EQ((*r)["bytes"], settled("resolved", Json{{"bytes", {7, 8, 9}}}));

  // Answers made of bytes: built in the web process from a sealed memory file, the same
  // object as their JSON text, for every length of the last Base64 group.
  const Json shape = {{"proto", true},
                      {"keys", {"name", "mime", "base64", "dataUrl"}},
                      {"descriptors", Json::array({Json::array({"string", true, true, true}),
                                                   Json::array({"string", true, true, true}),
                                                   Json::array({"string", true, true, true}),
                                                   Json::array({"string", true, true, true})})}};
  ASSERT_EQ((*r)["bytesAnswers"].size(), 7u);
  for (const auto& a : (*r)["bytesAnswers"]) {
    EXPECT_EQ(a["state"], "resolved") << a;
    EXPECT_EQ(a["same"], true) << a;
    EXPECT_EQ(a["sameShape"], true) << a;
    EXPECT_EQ(a["shape"], shape) << a;
    EXPECT_EQ(a["name"], "Affiche \u00e9t\u00e9 \"1\".png") << a;
  }
  EXPECT_EQ((*r)["bytesAnswers"][0]["tail"], "data:image/png;base64,|");
  EXPECT_EQ((*r)["bytesAnswers"][3]["tail"], "data:image/png;base64,AAEC|AAEC");
  EXPECT_EQ((*r)["bytesAnswers"][4]["tail"], "data:image/png;base64,AAECAw==|AAECAw==");
  const Json twice = (*r)["bytesTwice"];
  EXPECT_EQ(twice["state"], "resolved") << "only the first answer counts";
  EXPECT_EQ(twice["value"]["base64"], "AAEC") << twice;
  // The web process takes at most 16 members.
  EXPECT_EQ((*r)["bytesTooManyMembers"], settled("rejected", "invalid reply from the native side"));
  EXPECT_EQ((*r)["bytesMostMembers"]["state"], "resolved");
  EXPECT_EQ((*r)["bytesMostMembers"]["value"].size(), 16u);
}


TEST_F(Bridge, NativeFunctionIsOutOfReachOfEveryFrame) {
  // The raw call function carries any key it is given; the bridge script takes it off
  // every window before a page script runs, in frames of every kind.
  start("probe.html");
  auto r = server.wait_report("probe");
  ASSERT_TRUE(r) << host->log();
  for (const char* frame : {"s", "b", "written"}) {
    EXPECT_EQ((*r)[frame]["raw"], "undefined") << frame;
    EXPECT_EQ((*r)[frame]["bridge"], "object") << frame;
  }
  auto d = server.wait_report("dataframe");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["raw"], "undefined");
}

TEST_F(Bridge, EventsReachTheListeningPage) {
  start("events.html");
  auto r = server.wait_report("events");
  ASSERT_TRUE(r) << host->log();
  Json id = (*r)["id"], once_id = (*r)["onceId"];
  ASSERT_TRUE(id.is_number_unsigned());
  EXPECT_EQ((*r)["listen"], settled("resolved", id));
  EXPECT_EQ((*r)["listenOnce"], settled("resolved", once_id));
  EXPECT_EQ((*r)["badName"], settled("rejected", "invalid event name"));
  EXPECT_EQ((*r)["nativeEmit"], settled("resolved", nullptr));
  EXPECT_EQ((*r)["pageEmit"], settled("resolved", nullptr));
  EXPECT_EQ((*r)["unlisten"], settled("resolved", nullptr));
  auto message = [](const Json& handler, int n) {
    return Json{{"event", "test-event"}, {"id", handler}, {"payload", {{"n", n}}}};
  };
  EXPECT_EQ((*r)["got"], Json::array({message(id, 1), message(id, 2)})) << "nothing after unlisten";
  EXPECT_EQ((*r)["once"], Json::array({message(once_id, 1)}));
}

TEST_F(Bridge, EveryFrameHearsItsEventsInItsOwnDocument) {
  // The main frame and two frames of its origin listen and all hear; then one frame has
  // a next document, which hears its own listener's events only, and the other is taken
  // out, which keeps nobody from the next event.
  start("frame-events.html");
  auto r = server.wait_report("frame-events", 60s);
  ASSERT_TRUE(r) << host->log();
  for (const char* listen : {"listen", "navListen", "goneListen", "nextListen"}) {
    EXPECT_EQ((*r)[listen]["state"], "resolved") << listen << ": " << r->dump();
  }
  EXPECT_EQ((*r)["emit1"], settled("resolved", nullptr));
  EXPECT_EQ((*r)["emit2"], settled("resolved", nullptr));
  EXPECT_EQ((*r)["main"], Json::array({1, 2}));
  EXPECT_EQ((*r)["firstDocument"], Json::array({1}));
  EXPECT_EQ((*r)["nextDocument"], Json::array({2}));
  EXPECT_EQ((*r)["removedFrame"], Json::array({1}));
  EXPECT_TRUE(host->running()) << host->log();
}

TEST_F(Bridge, EventsSentFasterThanThePageTakesThemAllArriveInOrder) {
  // Thousands of events from another thread, as a download sends them; a listener that
  // throws keeps no other listener from any of them.
  start("burst-events.html");
  auto r = server.wait_report("burst", 30s);
  ASSERT_TRUE(r) << host->log();
  EXPECT_EQ((*r)["answer"], settled("resolved", nullptr));
  EXPECT_EQ((*r)["count"], 3000);
  EXPECT_EQ((*r)["inOrder"], true);
  EXPECT_EQ((*r)["thrown"], 3000);
}

TEST_F(Bridge, EventPayloadsReachThePageAsEmitted) {
  // Emitted together, so that they reach the page in one run: keys in the order they
  // were written, a "__proto__" key as plain data, a text that is not JSON as null, and
  // one that the page's JSON.parse refuses (a byte order mark first) not at all, without
  // keeping the others from the page.
  start("exact-events.html");
  auto r = server.wait_report("exact");
  ASSERT_TRUE(r) << host->log();
  EXPECT_EQ((*r)["texts"], Json::array({"{\"enabled\":true,\"phase\":\"downloading\",\"currentVersion\":\"0.1.0\","
                                        "\"newVersion\":\"0.2.0\",\"notes\":null,\"progressPercent\":0.000001,"
                                        "\"error\":null}",
                                        "{\"__proto__\":{\"polluted\":true},\"z\":1,\"a\":\"\u2028\"}", "null"}));
  EXPECT_EQ((*r)["keys"][0], Json::array({"enabled", "phase", "currentVersion", "newVersion", "notes",
                                          "progressPercent", "error"}));
  EXPECT_EQ((*r)["keys"][1], Json::array({"__proto__", "z", "a"}));
  EXPECT_EQ((*r)["polluted"], false);
}

TEST_F(Bridge, AForeignPageAfterNavigationHearsNoEvent) {
  // The service page's listener ends with its document: the event asked for before it
  // left reaches nobody in the foreign page that follows, however it hooks the bridge.
  start("http://localhost:3000/listen-nav.html");
  auto listening = server.wait_report("listen-nav");
  ASSERT_TRUE(listening) << host->log();
  EXPECT_EQ((*listening)["listen"], settled("resolved", (*listening)["id"]));
  auto foreign = server.wait_report("foreign");
  ASSERT_TRUE(foreign) << host->log();
  EXPECT_EQ((*foreign)["url"], "http://127.0.0.1:3001/foreign.html");
  EXPECT_EQ((*foreign)["caught"], Json::array());
}

TEST_F(Bridge, ASandboxedFrameOfTheServiceIsRefused) {
  // The same service URL in frames of every kind: the engine's security origin decides.
  server.add_page("/csp-sandbox.html", page_file("sbox.html"), {{"Content-Security-Policy", "sandbox allow-scripts"}});
  start("sandbox.html");
  struct Case {
    const char* frame;
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"sandboxed", "null", false},
      {"csp", "null", false},
      {"same-origin", "http://localhost:3000", true},
      {"plain", "http://localhost:3000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto r = server.wait_report(std::string("sbox-") + c.frame);
    ASSERT_TRUE(r) << host->log();
    EXPECT_EQ((*r)["origin"], c.origin);
    EXPECT_EQ((*r)["call"], c.admitted ? settled("resolved", Json{{"from", c.frame}})
                                       : settled("rejected", "Command echo not allowed by ACL"));
  }
}

TEST_F(Bridge, CrossOriginFrameIsJudgedByItsOwnUrl) {
  start("frames.html");
  auto top = server.wait_report("frames-top");
  auto frame = server.wait_report("xframe");
  ASSERT_TRUE(top && frame) << host->log();
  EXPECT_EQ((*top)["call"], settled("resolved", Json{{"from", "top"}}));
  EXPECT_EQ((*frame)["url"], "http://127.0.0.1:3001/xframe.html");
  EXPECT_EQ((*frame)["call"], settled("rejected", "Command echo not allowed by ACL"));
}

TEST_F(Bridge, LocalFrameInARemotePageIsJudgedByItsOwnUrl) {
  start("http://127.0.0.1:3000/remote-top.html");
  auto top = server.wait_report("remote-top");
  auto frame = server.wait_report("local-frame");
  ASSERT_TRUE(top && frame) << host->log();
  EXPECT_EQ((*top)["call"], settled("rejected", "Command echo not allowed by ACL"));
  EXPECT_EQ((*frame)["url"], "lumoria-shell://localhost/local-frame.html");
  EXPECT_EQ((*frame)["call"], settled("resolved", Json{{"from", "local-frame"}}));
}

TEST_F(Bridge, KeptFunctionOfANavigatedFrameIsRefused) {
  start("http://127.0.0.1:3000/stale.html");
  auto trusted = server.wait_report("trusted");
  auto r = server.wait_report("stale");
  ASSERT_TRUE(trusted && r) << host->log();
  // The trusted page itself may call; the old document's function may not.
  EXPECT_EQ((*trusted)["call"], settled("resolved", Json{{"from", "trusted"}}));
  EXPECT_EQ((*r)["before"], settled("rejected", "Command echo not allowed by ACL"));
  EXPECT_EQ((*r)["after"], settled("rejected", "the calling document is no longer the frame's document"));
}

}  // namespace
