#include <gtest/gtest.h>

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
  shell::PermissionScope scope;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back(Json{{"url", url}});
  ctx.acl.global_scopes["opener"] = scope;
}

// Calls a plugin command directly, as the gate does once it has admitted the call.
Reply call_plugin(CommandApp& c, const std::string& plugin, const std::string& command, shell::Payload payload) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  shell::InvokeCall call{command, std::move(payload), {"main", "main"},
                         shell::Responder([promise](bool ok, std::string json) { promise->set_value({ok, json}); }),
                         {}, c.app.core()};
  shell::Plugin* p = c.app.plugin(plugin);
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
  for (const auto& tc : cases) {
    CommandApp c(default_url_scope);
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
    CommandApp c([](shell::AppContext& ctx) { ctx.acl.global_scopes.erase("opener"); });
    EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}}),
              rejected("Not allowed to open url https://example.com/"));
  }
  {
    CommandApp c([](shell::AppContext& ctx) {
      default_url_scope(ctx);
      ctx.acl.global_scopes["opener"].deny.push_back(Json{{"url", "https://evil.example/*"}});
    });
    EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://evil.example/x"}}),
              rejected("Not allowed to open url https://evil.example/x"));
    EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}}), resolved("null"));
  }
  CommandApp c(default_url_scope);
  EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}, {"with", "firefox"}}),
            rejected("opening a URL with a chosen program is not supported"));
  EXPECT_EQ(call_plugin(c, "opener", "open_url", Json::object()),
            rejected("invalid args `url` for command `open_url`: command open_url missing required key url"));
  c.backend->on_open_url = [](std::string_view) -> shell::Status { return shell::fail("no handler for https"); };
  EXPECT_EQ(call_plugin(c, "opener", "open_url", Json{{"url", "https://example.com/"}}),
            rejected("no handler for https"));
  EXPECT_TRUE(c.backend->opened_urls().empty());
  EXPECT_EQ(call_plugin(c, "opener", "open_path", Json{{"path", "/etc"}}), (Reply{false, "<not handled>"}));
}

TEST(OpenerPlugin, PutsTheLinkScriptIntoPagesOnlyWhenAsked) {
  auto with = shell::init_opener_plugin(true)->page_scripts();
  ASSERT_EQ(with.size(), 1u);
  EXPECT_NE(with[0].find("plugin:opener|open_url"), std::string::npos);
  EXPECT_TRUE(shell::init_opener_plugin(false)->page_scripts().empty());
}

TEST(NotificationPlugin, NotifiesAndAlwaysHasPermission) {
  CommandApp c;
  EXPECT_EQ(call_plugin(c, "notification", "is_permission_granted", Json()), resolved("true"));
  EXPECT_EQ(call_plugin(c, "notification", "request_permission", Json()), resolved("\"granted\""));
  EXPECT_EQ(call_plugin(c, "notification", "notify", Json{{"options", {{"title", "T"}, {"body", "B"}}}}),
            resolved("null"));
  EXPECT_EQ(call_plugin(c, "notification", "notify", Json{{"options", {{"body", "B"}}}}).ok, false);
  auto shown = c.backend->notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "T");
  EXPECT_EQ(shown[0].body, "B");
}

TEST(DialogPlugin, OpensOneFileOffTheLoop) {
  CommandApp c;
  c.backend->on_pick_file = [](const shell::FileDialogOptions&) -> shell::Result<std::optional<shell::FilePick>> {
    return std::optional<shell::FilePick>(std::filesystem::path("/tmp/a b.txt"));
  };
  EXPECT_EQ(call_plugin(c, "dialog", "open",
                        Json{{"options", {{"title", "Pick"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}}),
            resolved("\"/tmp/a b.txt\""));
  auto dialogs = c.backend->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Pick");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"txt"});
  EXPECT_FALSE(call_plugin(c, "dialog", "open", Json{{"options", {{"multiple", true}}}}).ok);
  EXPECT_FALSE(call_plugin(c, "dialog", "message", Json{{"message", "hi"}}).ok);
}

}  // namespace
