/*
 * Tests the opener, notification and dialog plugins by calling their commands directly through
 * call_plugin. call_plugin builds an InvokeCall whose responder fulfils a promise, hands the call
 * to the plugin's handle, and waits up to ten seconds for the reply. The CommandApp fixture wraps
 * an app over a fake backend that records what the plugins asked of the platform: opened URLs,
 * shown notifications, dialogs and permission questions. Each test compares the replies with the
 * rejected and resolved helpers and then checks those records. A CommandApp can take a function
 * that edits the AppContext before the app is built, which is how the opener's URL scope is set.
 */
#include <gtest/gtest.h>

#include "page_events.hpp"
#include "shell/plugin.hpp"
#include "shell/desktop_notification.hpp"
#include "command_fixture.hpp"
#include "shell/plugins.hpp"

namespace {

using command_test::CommandApp;
using command_test::Reply;
using command_test::rejected;
using command_test::resolved;
using shell::Json;

// The URL scope the permission table gives the opener.
void default_url_scope(shell::AppContext& ctx) {
  // Each allow entry is a Json object holding a "url" pattern. The finished scope replaces
  // whatever the table held for "opener".
  shell::PermissionScope scope;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back(Json{{"url", url}});
  ctx.acl.global_scopes["opener"] = scope;
}

// Calls a plugin command directly, as the gate does once it has admitted the call.
Reply call_plugin(CommandApp& c, const std::string& plugin, const std::string& command, shell::Payload payload,
                  const std::string& origin = "https://lumoria.app") {
  // The promise is held in a shared_ptr because the responder keeps its own copy. This matters
  // when the wait below times out and the function returns before the plugin answers.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  shell::InvokeCall call{command, std::move(payload), {"main", "main"},
                         shell::Responder([promise](bool ok, std::string json) { promise->set_value({ok, json}); }),
                         {}, c.app.core()};
  // The origin defaults to the app's site. The notification tests pass other origins to act as
  // different pages.
  call.origin = origin;
  shell::Plugin* p = c.app.plugin(plugin);
  // Each early return uses a distinct marker text so a failing test shows which step failed. "<not
  // handled>" is also the expected reply for a command the plugin does not know.
  if (!p) return {false, "<no plugin>"};
  if (!p->handle(command, call)) return {false, "<not handled>"};
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "<no answer>"};
  return answer.get();
}

TEST(OpenerPlugin, OpensOnlyUrlsOfItsScope) {
  struct Case {
    std::string url;
    std::string opened;  // empty: refused
  };
  const Case cases[] = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"http://localhost:3000/", "http://localhost:3000/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"tel:+33123456789", "tel:+33123456789"},
      {"HTTPS://Example.COM", "https://example.com/"},  // checked and opened in its parsed form
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"lumoria://localhost/fr/rooms", ""},
      {"lumoria-shell://localhost/index.html", ""},
      {"ftp://example.com/", ""},
      {"data:text/html,hi", ""},
      {"https:", ""},
      {"not a url", ""},
      {"", ""},
  };
  // A fresh CommandApp for each case keeps opened_urls limited to that one call.
  for (const auto& tc : cases) {
    CommandApp c(default_url_scope);
    // Upper-case schemes and hosts are accepted and opened in their parsed form, with a trailing
    // "/" added. Schemes outside the scope, an incomplete URL, plain text and the empty string are
    // all refused with the same message.
    auto reply = call_plugin(c, "opener", "open_url", Json{{"url", tc.url}});
    if (tc.opened.empty()) {
      EXPECT_EQ(reply, rejected("Not allowed to open url " + tc.url)) << tc.url;
      EXPECT_TRUE(c.backend->opened_urls().empty()) << tc.url;
    } else {
      EXPECT_EQ(reply, resolved("null")) << tc.url;
      EXPECT_EQ(c.backend->opened_urls(), std::vector<std::string>{tc.opened}) << tc.url;
    }
  }
}

TEST(OpenerPlugin, RefusesWhatItCannotDoAsAsked) {
  {
    // With no scope entry at all, even an https URL is refused.
    CommandApp c([](shell::AppContext& ctx) { ctx.acl.global_scopes.erase("opener"); });
    EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}}),
              rejected("Not allowed to open url https://example.com/"));
  }
  {
    CommandApp c([](shell::AppContext& ctx) {
      default_url_scope(ctx);
      // A deny pattern wins over the https allow pattern, while other https URLs still open.
      ctx.acl.global_scopes["opener"].deny.push_back(Json{{"url", "https://evil.example/*"}});
    });
    EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://evil.example/x"}}),
              rejected("Not allowed to open url https://evil.example/x"));
    EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}}), resolved("null"));
  }
  CommandApp c(default_url_scope);
  // Asking for a specific program is refused even for an allowed URL.
  EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}, {"with", "firefox"}}),
            rejected("opening a URL with a chosen program is not supported"));
  // A missing url key fails argument checking before the scope is consulted.
  EXPECT_EQ(call_plugin(c, "opener", "open_url", Json::object()),
            rejected("invalid args `url` for command `open_url`: command open_url missing required key url"));
  // A failure from the backend comes back as the rejection text, and nothing is recorded as
  // opened.
  c.backend->on_open_url = [](std::string_view) -> shell::Status { return shell::fail("no handler for https"); };
  EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}}),
            rejected("no handler for https"));
  EXPECT_TRUE(c.backend->opened_urls().empty());
  // open_path is not a command of this plugin, so handle returns false.
  EXPECT_EQ(call_plugin(c, "opener", "open_path", Json{{"path", "/etc"}}), (Reply{false, "<not handled>"}));
}

TEST(OpenerPlugin, PutsTheLinkScriptIntoPagesOnlyWhenAsked) {
  // The boolean decides whether the link script is added to pages. The script must name the
  // open_url command it calls.
  auto with = shell::init_opener_plugin(true)->page_scripts();
  ASSERT_EQ(with.size(), 1u);
  EXPECT_NE(with[0].find("plugin:opener|open_url"), std::string::npos);
  EXPECT_TRUE(shell::init_opener_plugin(false)->page_scripts().empty());
}

TEST(NotificationPlugin, PutsItsNotificationIntoPages) {
  auto scripts = shell::init_notification_plugin()->page_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("\"plugin:notification|\""), std::string::npos);
  EXPECT_NE(scripts[0].find("window, \"Notification\""), std::string::npos);
}

// Two origins are used: yes gets a grant and no gets a refusal. Answers are stored per origin, the
// backend is asked at most once per origin, and notifications are shown only for yes.
TEST(NotificationPlugin, AsksEachOriginOnceAndShowsOnlyWhereTheUserSaidYes) {
  const std::string yes = "https://lumoria.app", no = "https://other.example";
  CommandApp c;
  auto window = c.open_main_window();
  // The fake records every question it is asked and grants only the yes origin.
  c.backend->on_ask = [&](const shell::SitePermissionRequest& r) { return std::optional<bool>(r.origin == yes); };
  const Json note{{"options", {{"title", "T"}, {"body", "B"}, {"tag", "t"}}}, {"handler", 7}};
  const auto refused = rejected("notifications are not allowed for this page");

  // Before any question, the state is "default" and notify is refused.
  EXPECT_EQ(call_plugin(c, "notification", "permission_state", Json(), yes), resolved("\"default\""));
  EXPECT_EQ(call_plugin(c, "notification", "is_permission_granted", Json(), yes), resolved("false"));
  EXPECT_EQ(call_plugin(c, "notification", "notify", note, yes), refused) << "shown before anyone asked";

  // The second pass must reuse the stored answers, which the question count of 2 below proves.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call_plugin(c, "notification", "request_permission", Json(), yes), resolved("\"granted\""));
    EXPECT_EQ(call_plugin(c, "notification", "request_permission", Json(), no), resolved("\"denied\""));
  }
  // The opaque origin "null" is denied without asking the user.
  EXPECT_EQ(call_plugin(c, "notification", "request_permission", Json(), "null"), resolved("\"denied\""));
  auto questions = c.backend->questions();
  ASSERT_EQ(questions.size(), 2u) << "asked again although the answer was stored";
  EXPECT_EQ(questions[0].origin, yes);
  EXPECT_EQ(questions[0].kinds, std::vector<std::string>{"notifications"});
  EXPECT_EQ(questions[0].window_label, "main");
  EXPECT_EQ(call_plugin(c, "notification", "is_permission_granted", Json(), yes), resolved("true"));
  EXPECT_EQ(call_plugin(c, "notification", "permission_state", Json(), no), resolved("\"denied\""));

  // notify answers with ids counting up from 1.
  EXPECT_EQ(call_plugin(c, "notification", "notify", note, yes), resolved("1"));
  EXPECT_EQ(call_plugin(c, "notification", "notify", note, yes), resolved("2"));
  EXPECT_EQ(call_plugin(c, "notification", "notify", note, no), refused);
  auto shown = c.backend->notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "T");
  EXPECT_EQ(shown[0].body, "B");
  EXPECT_EQ(shown[0].app_id, "com.lumoria.desktop");
  EXPECT_TRUE(shown[0].icon.has_value());
  EXPECT_EQ(shown[0].replaces_id, 0u);
  // The second notification reuses the first one's tag, so it replaces id 1.
  EXPECT_EQ(shown[1].replaces_id, 1u) << "a tag names one notification of its origin";

  // The click reaches the page's callback and brings its window to the front.
  window->clear_requests();
  ASSERT_TRUE(shown[1].on_click);
  shown[1].on_click();
  shown[1].on_close();
  // Both events carry handler 7, taken from the handler field of note.
  auto events = page_events_test::delivered(*c.backend);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].handler_id, 7u);
  EXPECT_EQ(events[0].event.name, "click");
  EXPECT_EQ(events[1].event.name, "close");
  EXPECT_EQ(window->requests(), (std::vector<std::string>{"show", "focus"}));

  // Only the origin that showed a notification closes it.
  EXPECT_EQ(call_plugin(c, "notification", "notify", note, yes), resolved("3"));
  // A cancel from another origin still resolves, but it closes nothing.
  EXPECT_EQ(call_plugin(c, "notification", "cancel", Json{{"notifications", {3}}}, no), resolved("null"));
  EXPECT_TRUE(c.backend->closed_notifications().empty());
  // Entries that are not valid ids, such as "x" and -1, are skipped, and only id 3 is closed.
  EXPECT_EQ(call_plugin(c, "notification", "cancel", Json{{"notifications", {3, "x", -1}}}, yes), resolved("null"));
  EXPECT_EQ(c.backend->closed_notifications(), std::vector<std::uint32_t>{3});

  // A reset of the site decisions is seen at once.
  c.app.site_permissions().clear();
  EXPECT_EQ(call_plugin(c, "notification", "permission_state", Json(), yes), resolved("\"default\""));
  EXPECT_EQ(call_plugin(c, "notification", "notify", note, yes), refused);
}

TEST(NotificationPlugin, TheGateGivesThePluginTheCallersOrigin) {
  CommandApp c;
  c.backend->on_ask = [](const shell::SitePermissionRequest&) { return std::optional<bool>(true); };
  EXPECT_EQ(c.call_and_wait("plugin:notification|request_permission"), resolved("\"granted\""));
  auto questions = c.backend->questions();
  ASSERT_EQ(questions.size(), 1u);
  // Through the gate, the origin is the shell's own page origin, not the default used by
  // call_plugin.
  EXPECT_EQ(questions[0].origin, "lumoria-shell://localhost");
}

TEST(NotificationPlugin, RefusesMalformedNotifications) {
  CommandApp c;
  // Granting in advance makes every refusal below come from argument checking, not from
  // permission.
  c.app.site_permissions().set("https://lumoria.app", {"notifications"}, true);
  // Each malformed case gets the same title-required message, even when the fault is in body, tag
  // or handler.
  const Json cases[] = {
      Json(),
      Json{{"options", {{"body", "B"}}}},
      Json{{"options", {{"title", 5}}}},
      Json{{"options", {{"title", "T"}, {"body", 5}}}},
      Json{{"options", {{"title", "T"}, {"tag", true}}}},
      Json{{"options", {{"title", "T"}}}, {"handler", "7"}},
  };
  for (const auto& payload : cases)
    EXPECT_EQ(call_plugin(c, "notification", "notify", payload),
              rejected("invalid args `options` for command `notify`: a title string is required"))
        << payload.dump();
  // notifications must be an array; a bare number is rejected.
  EXPECT_FALSE(call_plugin(c, "notification", "cancel", Json{{"notifications", 3}}).ok);
  EXPECT_TRUE(c.backend->notifications().empty());
}

TEST(DialogPlugin, MessageAnswersWithTheUsersChoice) {
  using Buttons = shell::MessageDialog::Buttons;
  using Kind = shell::MessageDialog::Kind;
  struct Case {
    Json payload;
    bool user_says_ok;
    Reply reply;
    Buttons buttons;
    Kind kind;
  };
  const Case cases[] = {
      {Json{{"message", "hi"}}, true, resolved("true"), Buttons::Ok, Kind::Info},
      {Json{{"message", "go?"}, {"buttons", "OkCancel"}}, false, resolved("false"), Buttons::OkCancel, Kind::Info},
      {Json{{"message", "go?"}, {"buttons", "YesNo"}, {"kind", "warning"}, {"title", "T"}}, true, resolved("true"),
       Buttons::YesNo, Kind::Warning},
      {Json{{"message", "x"}, {"kind", "error"}, {"title", nullptr}}, true, resolved("true"), Buttons::Ok, Kind::Error},
  };
  for (const auto& tc : cases) {
    CommandApp c;
    // The fake returns this case's choice, and the reply passes it back as true or false.
    c.backend->on_message = [&](const shell::MessageDialog&) { return tc.user_says_ok; };
    EXPECT_EQ(call_plugin(c, "dialog", "message", tc.payload), tc.reply) << tc.payload.dump();
    auto shown = c.backend->messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, tc.payload["message"]);
    EXPECT_EQ(shown[0].window_label, "main");
    EXPECT_EQ(shown[0].buttons, tc.buttons);
    EXPECT_EQ(shown[0].kind, tc.kind);
  }
  // kind is matched case-sensitively, so "INFO" fails. A non-string title gets the
  // message-required text.
  const std::pair<Json, std::string> bad[] = {
      {Json(), "invalid args `message` for command `message`: a message string is required"},
      {Json{{"message", 1}}, "invalid args `message` for command `message`: a message string is required"},
      {Json{{"message", "m"}, {"title", 1}}, "invalid args `message` for command `message`: a message string is required"},
      {Json{{"message", "m"}, {"kind", "INFO"}}, "invalid args `kind` for command `message`: info, warning or error"},
      {Json{{"message", "m"}, {"buttons", "Maybe"}}, "invalid args `buttons` for command `message`: Ok, OkCancel or YesNo"},
  };
  CommandApp c;
  for (const auto& [payload, text] : bad) EXPECT_EQ(call_plugin(c, "dialog", "message", payload), rejected(text));
  // No invalid payload reached the backend.
  EXPECT_TRUE(c.backend->messages().empty());
}

TEST(DialogPlugin, OpensOneFileOffTheLoop) {
  CommandApp c;
  c.backend->on_pick_file = [](const shell::FileDialogOptions&) -> shell::Result<std::optional<shell::FilePick>> {
    return std::optional<shell::FilePick>(std::filesystem::path("/tmp/a b.txt"));
  };
  // The picked path is returned as a JSON string, with the space kept, and the title and filters
  // reach the backend unchanged.
  EXPECT_EQ(call_plugin(c, "dialog", "open",
                        Json{{"options", {{"title", "Pick"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}}),
            resolved("\"/tmp/a b.txt\""));
  auto dialogs = c.backend->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Pick");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"txt"});
  // Asking for several files is rejected.
  EXPECT_FALSE(call_plugin(c, "dialog", "open", Json{{"options", {{"multiple", true}}}}).ok);
}

}  // namespace
