/*
 * Tests the way a lumoria: link reaches the main window: the mapping of a link to an https address
 * on the service origin, the strict reading of the event payload as a JSON list of absolute URLs,
 * the handling that shows, navigates and focuses the main window, and the deep-link plugin that
 * stores a start-up link taken from the command line. Window tests run on the fake backend, whose
 * windows record each successful request as a string, so the order of show, navigate and focus is
 * compared directly. Plugin tests build a fresh application for each command line and read the
 * stored links both through the library call and through the plugin's get_current command.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/deep_links.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"
#include "shell/plugins.hpp"

namespace {

using Strings = std::vector<std::string>;

// A context from the real compiled-in settings, so the deep-link plugin sees the real scheme list
// unless a test changes it.
shell::AppContext real_context() {
  shell::AppContext ctx;
  lumoria::create_context(ctx, lumoria::settings::asset_table());
  return ctx;
}

// The service origin with tail appended; every accepted link must end up on this origin.
std::string site(std::string_view tail) { return std::string(lumoria::settings::site_origin()) + std::string(tail); }

TEST(DeepLinkToHttps, KeepsPathAndQueryOnTheServiceOrigin) {
  struct Case {
    const char* link;
    std::optional<std::string> expected;
  };
  // The cases show that the fragment is dropped and the query kept, an empty path becomes "/",
  // host, user info and port are ignored, the scheme matches in any case, raw non-ASCII bytes and
  // spaces are percent-encoded while existing escapes stay as they are, and any other scheme gives
  // no address.
  const Case cases[] = {
      {"lumoria://localhost/fr/rooms?tab=2#top", site("/fr/rooms?tab=2")},
      {"lumoria://localhost", site("/")},
      {"lumoria://localhost/", site("/")},
      {"lumoria://localhost/p?", site("/p?")},
      {"lumoria:rooms", site("/rooms")},
      {"lumoria://anything/fr/rooms", site("/fr/rooms")},
      {"LUMORIA://localhost/x", site("/x")},
      {"lumoria://localhost/caf%C3%A9/a%20b", site("/caf%C3%A9/a%20b")},
      {"lumoria://localhost/caf\xC3\xA9 x", site("/caf%C3%A9%20x")},
      {"lumoria://user:pw@host:99/fr/rooms?x=1#f", site("/fr/rooms?x=1")},
      // A path that looks like an authority stays a path on the service's origin.
      {"lumoria://localhost//evil.example/x", site("//evil.example/x")},
      {"https://localhost/fr/rooms", std::nullopt},
      {"lumoriax://localhost/fr/rooms", std::nullopt},
      {"file:///fr/rooms", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = shell::Url::parse(c.link);
    ASSERT_TRUE(url) << c.link << ": " << url.error();
    EXPECT_EQ(lumoria::deep_link_to_https(*url), c.expected) << c.link;
    // Besides the exact string, each address is parsed again and its origin compared, so no path,
    // however odd, can move the result onto another host.
    if (auto address = lumoria::deep_link_to_https(*url)) {
      auto parsed = shell::Url::parse(*address);
      ASSERT_TRUE(parsed) << *address;
      EXPECT_EQ(parsed->origin(), lumoria::settings::site_origin()) << c.link;
    }
  }
}

TEST(ParseUrlList, AcceptsOnlyAnArrayOfAbsoluteUrlsWithTrailingWhiteSpace) {
  struct Good {
    const char* payload;
    Strings urls;
  };
  // Accepted: a JSON array of strings, possibly empty, each an absolute URL, followed only by JSON
  // white space (space, tab, CR, LF).
  const Good good[] = {
      {R"(["lumoria://localhost/a"])", {"lumoria://localhost/a"}},
      {R"(["lumoria://a/1","https://b.example/2"])", {"lumoria://a/1", "https://b.example/2"}},
      {"[]", {}},
      {"[\"lumoria:x\"] \t\r\n", {"lumoria:x"}},
  };
  for (const auto& g : good) {
    auto urls = lumoria::parse_url_list(g.payload);
    ASSERT_TRUE(urls) << g.payload << ": " << urls.error();
    EXPECT_EQ(*urls, g.urls) << g.payload;
  }
  // Rejected: any other top-level shape, a non-string or relative element, trailing text or a
  // second value, white space JSON does not allow, a byte order mark, invalid UTF-8 inside a
  // string, a trailing comma, and empty or partial input.
  const char* bad[] = {
      R"("lumoria://localhost/a")",          // a single string
      R"(["lumoria://localhost/a", "rooms"])",  // a relative reference
      R"(["lumoria://localhost/a", 3])",
      R"(["lumoria://localhost/a", null])",
      R"({"url":"lumoria://localhost/a"})",
      R"(["lumoria://localhost/a"] x)",  // trailing garbage
      R"(["lumoria://localhost/a"][])",
      "[\"lumoria://localhost/a\"]\f",  // form feed is not JSON white space
      "[\"lumoria://localhost/a\"]\xC2\xA0",
      "\xEF\xBB\xBF[\"lumoria://localhost/a\"]",
      "[\"lumoria://localhost/\xFF\"]",
      "[\"lumoria://localhost/a\",]",
      "",
      " ",
      "[",
      "null",
  };
  for (const char* payload : bad) EXPECT_FALSE(lumoria::parse_url_list(payload)) << payload;
  // The explicit length of 17 keeps the NUL after the closing bracket, which a C string would cut
  // off; it must count as trailing garbage.
  EXPECT_FALSE(lumoria::parse_url_list(std::string_view("[\"lumoria://a/\"]\0", 17)));
}

class DeepLinks : public ::testing::Test {
 protected:
  // Each test gets an application on the real context with a window labelled main, and keeps the
  // fake window whose request record the tests read.
  void SetUp() override {
    auto built = shell::Builder().build(real_context(), backend);
    ASSERT_TRUE(built) << built.error();
    app = *built;
    shell::WindowBuilder wb;
    wb.entry.label = "main";
    ASSERT_TRUE(app.build_window(std::move(wb)));
    window = backend->window("main");
    ASSERT_NE(window, nullptr);
  }

  std::shared_ptr<shell::fake::FakeBackend> backend = std::make_shared<shell::fake::FakeBackend>();
  shell::AppHandle app;
  std::shared_ptr<shell::fake::FakeWindow> window;
};

TEST_F(DeepLinks, AnEventWithTwoLinksNavigatesToBothAndEndsOnTheSecond) {
  // Two links are handled in order, each as show, navigate, focus; the first keeps its query but
  // loses its fragment, and the second's host is ignored.
  lumoria::on_deep_link_url(
      app, {"deep-link://new-url", R"(["lumoria://localhost/fr/rooms?tab=2#top","lumoria://x/de/settings"])"});
  EXPECT_EQ(window->requests(), (Strings{"show", "navigate:" + site("/fr/rooms?tab=2"), "focus", "show",
                                         "navigate:" + site("/de/settings"), "focus"}));
}

TEST_F(DeepLinks, TheSubscribedHandlerTakesLaterEvents) {
  auto app_copy = app;
  // The handler runs inside emit_event, so the navigation is already recorded when emit_event
  // returns.
  auto id = app.listen_event("deep-link://new-url",
                             [app_copy](const shell::Event& e) { lumoria::on_deep_link_url(app_copy, e); });
  ASSERT_TRUE(id);
  ASSERT_TRUE(app.emit_event("deep-link://new-url", shell::Json::array({"lumoria://localhost/p?"})));
  EXPECT_EQ(window->requests(), (Strings{"show", "navigate:" + site("/p?"), "focus"}));
  app.unlisten_event(*id);  // the handler holds the application

}

// A payload that fails as a whole is dropped, so even the valid links inside it are not opened.
TEST_F(DeepLinks, InvalidPayloadsChangeNothing) {
  for (const char* payload : {R"("lumoria://localhost/a")", R"(["lumoria://localhost/a","not a url"])",
                              R"(["lumoria://localhost/a"] x)", "{}"}) {
    lumoria::on_deep_link_url(app, {"deep-link://new-url", payload});
  }
  EXPECT_TRUE(window->requests().empty());
}

TEST_F(DeepLinks, OtherSchemesAreSkippedAndTheNextLinkStillOpens) {
  // Links are handled one at a time: one with another scheme or one that does not parse is skipped
  // and does not stop the rest.
  lumoria::handle_deep_links(app, {"https://elsewhere.example/x", "not a url", "lumoria://localhost/ok"});
  EXPECT_EQ(window->requests(), (Strings{"show", "navigate:" + site("/ok"), "focus"}));
}

TEST_F(DeepLinks, AFailedShowStillNavigatesAndAFailedNavigationIsNotFocused) {
  // fail_on makes the fake window fail that request and leave it out of the record, so only
  // successful requests appear.
  window->fail_on("show", "hidden for good");
  lumoria::handle_deep_links(app, {"lumoria://localhost/a"});
  EXPECT_EQ(window->requests(), (Strings{"navigate:" + site("/a"), "focus"}));

  window->clear_requests();
  window->fail_on("navigate:" + site("/b"), "gone");
  lumoria::handle_deep_links(app, {"lumoria://localhost/b", "lumoria://localhost/c"});
  // No show is recorded for either link; the failed navigation to /b gets no focus, and /c is
  // still navigated and focused.
  EXPECT_EQ(window->requests(), (Strings{"navigate:" + site("/c"), "focus"}));
}

// With no window built, handling a link neither fails nor creates a window.
TEST(DeepLinksWithoutWindow, NothingHappens) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  auto app = shell::Builder().build(real_context(), backend);
  ASSERT_TRUE(app);
  lumoria::handle_deep_links(*app, {"lumoria://localhost/a"});
  EXPECT_EQ(backend->window("main"), nullptr);
}

// Listens for the plugin's event from inside the build, the only time it is sent.
class EventProbe final : public shell::Plugin {
 public:
  explicit EventProbe(std::vector<std::string>& payloads) : payloads_(payloads) {}
  std::string_view name() const override { return "probe"; }
  shell::Status initialize(const shell::AppHandle& app) override {
    // The probe is added before the deep-link plugin in start_with, so this listener exists when
    // that plugin sends its event during the build.
    auto id = app.listen_event("deep-link://new-url", [this](const shell::Event& e) { payloads_.push_back(e.payload); });
    if (!id) return shell::fail(id.error());
    return {};
  }

 private:
  // Refers to the caller's vector, which must outlive the application the probe is added to.
  std::vector<std::string>& payloads_;
};

// What one start-up gives: the stored links or the error from asking for them, the raw payload of
// each deep-link event, and the text the get_current command answered, prefixed "ok " or "err ".
struct PluginRun {
  shell::Result<std::optional<Strings>> current;
  Strings emitted;
  std::string page_answer;
};

PluginRun start_with(Strings argv, shell::AppContext ctx = real_context()) {
  // current starts as a failure, so a build that fails shows up as an error rather than as no
  // links.
  PluginRun run{shell::fail("not built"), {}, {}};
  shell::Builder builder;
  builder.args(std::move(argv));
  builder.add_plugin(std::make_unique<EventProbe>(run.emitted));
  builder.add_plugin(shell::init_deep_link_plugin());
  auto app = builder.build(std::move(ctx), std::make_shared<shell::fake::FakeBackend>());
  if (!app) return run;
  run.current = shell::get_current_deep_links(*app);
  shell::InvokeCall call;
  call.command = "get_current";
  // The responder writes into run by reference, so it must be called before start_with returns;
  // the tests find page_answer set.
  call.responder = shell::Responder([&run](bool ok, std::string body) { run.page_answer = (ok ? "ok " : "err ") + body; });
  call.core = app->core();
  // handle reports whether the plugin knows the command: get_current is known, get_other is not.
  EXPECT_TRUE(app->plugin("deep-link")->handle("get_current", call));
  EXPECT_FALSE(app->plugin("deep-link")->handle("get_other", call));
  // Asking does not clear the links.
  EXPECT_EQ(shell::get_current_deep_links(*app), run.current);
  return run;
}

TEST(DeepLinkPlugin, StoresAndAnnouncesOneStartUpLinkOfTheScheme) {
  auto run = start_with({"lumoria-desktop", "lumoria://localhost/fr/rooms?tab=2#top"});
  ASSERT_TRUE(run.current) << run.current.error();
  EXPECT_EQ(*run.current, Strings{"lumoria://localhost/fr/rooms?tab=2#top"});
  // The event payload is the JSON text of the list, and the stored link keeps its fragment.
  EXPECT_EQ(run.emitted, Strings{R"(["lumoria://localhost/fr/rooms?tab=2#top"])"});
  EXPECT_EQ(run.page_answer, R"(ok ["lumoria://localhost/fr/rooms?tab=2#top"])");

  // The scheme is matched as the parsing leaves it: in lower case.
  auto upper = start_with({"lumoria-desktop", "LUMORIA://localhost/x"});
  ASSERT_TRUE(upper.current);
  EXPECT_EQ(*upper.current, Strings{"lumoria://localhost/x"});
}

TEST(DeepLinkPlugin, AnyOtherCommandLineStoresAndAnnouncesNothing) {
  // Only one argument after the program name that parses as an absolute URL of a configured scheme
  // stores a link; two links, a flag before the link, another scheme, a bare word, a relative
  // path, an empty argument and an empty argv store nothing, and get_current answers null.
  const Strings argvs[] = {
      {"lumoria-desktop"},
      {"lumoria-desktop", "lumoria://localhost/a", "lumoria://localhost/b"},
      {"lumoria-desktop", "--flag", "lumoria://localhost/a"},
      {"lumoria-desktop", "https://lumoria.app/fr/rooms"},
      {"lumoria-desktop", "lumoria"},
      {"lumoria-desktop", "/fr/rooms"},
      {"lumoria-desktop", ""},
      {},
  };
  for (const auto& argv : argvs) {
    auto run = start_with(argv);
    ASSERT_TRUE(run.current) << run.current.error();
    EXPECT_EQ(*run.current, std::nullopt) << ::testing::PrintToString(argv);
    EXPECT_TRUE(run.emitted.empty()) << ::testing::PrintToString(argv);
    EXPECT_EQ(run.page_answer, "ok null");
  }
}

TEST(DeepLinkPlugin, OnlyTheConfiguredSchemesCount) {
  auto ctx = real_context();
  // With only "other" configured, a lumoria link stores nothing while an other: link is stored;
  // erasing the plugin's entry leaves no scheme at all.
  ctx.config.plugins["deep-link"] = shell::Json{{"desktop", {{"schemes", {"other"}}}}};
  auto run = start_with({"lumoria-desktop", "lumoria://localhost/a"}, ctx);
  ASSERT_TRUE(run.current);
  EXPECT_EQ(*run.current, std::nullopt);

  ctx = real_context();
  ctx.config.plugins["deep-link"] = shell::Json{{"desktop", {{"schemes", {"other"}}}}};
  run = start_with({"lumoria-desktop", "other:thing"}, ctx);
  ASSERT_TRUE(run.current);
  EXPECT_EQ(*run.current, Strings{"other:thing"});

  ctx = real_context();
  ctx.config.plugins.erase("deep-link");
  run = start_with({"lumoria-desktop", "lumoria://localhost/a"}, ctx);
  ASSERT_TRUE(run.current);
  EXPECT_EQ(*run.current, std::nullopt);
}

TEST(DeepLinkPlugin, AskingWithoutThePluginIsAnError) {
  auto app = shell::Builder().build(real_context(), std::make_shared<shell::fake::FakeBackend>());
  ASSERT_TRUE(app);
  // Without the deep-link plugin in the build, asking for the current links is an error, not an
  // empty result.
  EXPECT_FALSE(shell::get_current_deep_links(*app));
}

}  // namespace
