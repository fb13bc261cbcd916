/*
 * Drives the command router through the CommandApp fixture: each call names a command with a built
 * payload or raw page text and is compared with the exact resolved or rejected reply. The cases
 * cover argument type errors and their texts, the nesting bound on page JSON, names the router
 * declines and leaves to the gate, commands answered before the router returns against ones run as
 * tasks off the event loop, and the updater commands when no updater is configured.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command_fixture.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/command.hpp"
#include "lumoria/version.hpp"

namespace {

using command_test::CommandApp;
using command_test::rejected;
using command_test::resolved;
using shell::Json;

// Build the exact rejection texts for show_native_notification: the failing key, then the inner
// reason.
std::string invalid_args(const std::string& key, const std::string& inner) {
  return "invalid args `" + key + "` for command `show_native_notification`: " + inner;
}
std::string missing(const std::string& key) {
  return invalid_args(key, "command show_native_notification missing required key " + key);
}
std::string wrong_title(const std::string& kind) {
  return invalid_args("title", "invalid type: " + kind + ", expected a string");
}

struct ArgCase {
  const char* what;
  shell::Payload payload;
  std::string rejection;
};

// Title is read before body, so when both are wrong only the title's error shows. Numbers keep
// their kind: 2.0 stays floating point and 1e21 is written out in full.
TEST(Router, ArgumentFailuresAnswerTheReaderTextsAndShowNothing) {
  const ArgCase cases[] = {
      {"only a body", Json{{"body", "b"}}, missing("title")},
      {"title 5", Json{{"title", 5}, {"body", "b"}}, wrong_title("integer `5`")},
      {"negative title", Json{{"title", -7}, {"body", "b"}}, wrong_title("integer `-7`")},
      {"only a title", Json{{"title", "t"}}, missing("body")},
      {"empty payload", Json::object(), missing("title")},
      {"payload not an object", Json::array({"t", "b"}), missing("title")},
      {"null payload", Json(), missing("title")},
      {"bytes payload", std::vector<std::uint8_t>{1, 2, 3},
       invalid_args("title",
                    "command show_native_notification expected a value for key title but the IPC call used a "
                    "bytes payload")},
      {"title null", Json{{"title", nullptr}, {"body", "b"}}, wrong_title("null")},
      {"title true", Json{{"title", true}, {"body", "b"}}, wrong_title("boolean `true`")},
      {"title false", Json{{"title", false}, {"body", "b"}}, wrong_title("boolean `false`")},
      {"title 1.5", Json{{"title", 1.5}, {"body", "b"}}, wrong_title("floating point `1.5`")},
      {"title 2.0 stays a float", Json{{"title", 2.0}, {"body", "b"}}, wrong_title("floating point `2.0`")},
      {"title 1e21 without exponent", Json{{"title", 1e21}, {"body", "b"}},
       wrong_title("floating point `1000000000000000000000.0`")},
      {"title 0.1 shortest form", Json{{"title", 0.1}, {"body", "b"}}, wrong_title("floating point `0.1`")},
      {"title array", Json{{"title", Json::array({1})}, {"body", "b"}}, wrong_title("sequence")},
      {"title object", Json{{"title", Json::object()}, {"body", "b"}}, wrong_title("map")},
      // The title is looked at first: its failure hides a bad body.
      {"both wrong", Json{{"title", 1}, {"body", 2}}, wrong_title("integer `1`")},
      {"body wrong", Json{{"title", "t"}, {"body", nullptr}},
       invalid_args("body", "invalid type: null, expected a string")},
  };
  CommandApp c;
  // One CommandApp serves every case; none of them may reach the notification backend.
  for (const auto& tc : cases) {
    EXPECT_EQ(c.call_and_wait("show_native_notification", tc.payload), rejected(tc.rejection)) << tc.what;
  }
  EXPECT_TRUE(c.backend->notifications().empty());
}

TEST(Router, AParsedPayloadGivesTheSameKindsAsBuiltValues) {
  // What the page sends arrives as parsed JSON: 5.0 is a float there, 5 an integer.
  auto payload = shell::parse_json(R"({"title": 5.0, "body": 18446744073709551615})");
  ASSERT_TRUE(payload);
  CommandApp c;
  EXPECT_EQ(c.call_and_wait("show_native_notification", *payload), rejected(wrong_title("floating point `5.0`")));
  EXPECT_EQ(shell::json_value_kind((*payload)["body"]), "integer `18446744073709551615`");
}

TEST(Router, PageArgumentsNestedTooDeepAreRefusedWithTheArgumentText) {
  // Wraps inner in depth opening and depth closing brackets.
  auto nested = [](std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string too_deep =
      "invalid args `payload` for command `show_native_notification`: JSON nested deeper than 128 levels";
  struct Case {
    std::string what, text;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      // At the bound the call reaches the command, which reads its arguments as usual.
      {"128 levels", R"({"title":)" + nested(127) + R"(,"body":"b"})", wrong_title("sequence")},
      {"129 levels", R"({"title":)" + nested(128) + R"(,"body":"b"})", too_deep},
      {"objects", std::string(5000, '{').insert(0, R"({"title":"t","body":"b","x":)"), too_deep},
      {"a million levels", nested(1'000'000), too_deep},
      // Brackets inside strings are text, not nesting.
      {"brackets in a string", R"({"title":")" + nested(500) + R"(\"[","body":"b"})", ""},
  };
  CommandApp c;
  for (const Case& tc : cases) {
    // The raw text goes in through the third argument; only the string-brackets case passes and
    // shows a notification.
    auto reply = c.call_and_wait("show_native_notification", Json(), &tc.text);
    if (tc.rejection.empty()) {
      EXPECT_TRUE(reply.ok) << tc.what << ": " << reply;
    } else {
      EXPECT_EQ(reply, rejected(tc.rejection)) << tc.what;
    }
  }
  // A plugin command names its own command; a refused page hears only the refusal.
  const std::string deep = nested(200);
  // A plugin command's refusal names the bare command; a command the ACL refuses gets only the ACL
  // text, with no nesting detail.
  EXPECT_EQ(c.call_and_wait("plugin:event|emit", Json(), &deep),
            rejected("invalid args `payload` for command `emit`: JSON nested deeper than 128 levels"));
  EXPECT_EQ(c.call_and_wait("plugin:window|set_title", Json(), &deep),
            rejected("Command plugin:window|set_title not allowed by ACL"));
  EXPECT_EQ(c.backend->notifications().size(), 1u);
}

TEST(Router, NamesThatAreNotCommandsAreLeftToTheGate) {
  // Each name differs from a real command by case, a space, a missing letter or a newline, or is
  // empty.
  const char* names[] = {"Pick_ad_image", "OPEN_LUMORIA_HOME", "pick_ad_image ", "updater_get_statu",
                         "show_native_notificatio", " reset_site_permissions", "updater_check\n", ""};
  CommandApp c;
  for (const char* name : names) {
    // The router itself declines without answering...
    bool answered = false;
    // An InvokeCall built directly shows the router's own answer: invoke_handler returns false and
    // never calls the responder.
    shell::InvokeCall call{name, Json::object(), {"main", "main"},
                           shell::Responder([&](bool, std::string) { answered = true; }), {}, c.app.core()};
    EXPECT_FALSE(lumoria::invoke_handler(call)) << name;
    EXPECT_FALSE(answered) << name;
    // ...and the page sees the gate's text with the name exactly as sent.
    EXPECT_EQ(c.call_and_wait(name), rejected("Command " + std::string(name) + " not found")) << name;
  }
  EXPECT_TRUE(c.backend->dialogs().empty());
}

TEST(Router, SynchronousCommandsAnswerBeforeTheRouterReturns) {
  CommandApp c;
  c.open_main_window();
  // These are answered before call returns, so a zero wait already finds them ready; the unknown
  // key is ignored.
  for (const char* name : {"open_lumoria_home", "reset_site_permissions", "updater_get_status"}) {
    auto answer = c.call(name, Json{{"unrelated", 1}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << name;
    EXPECT_TRUE(answer.get().ok) << name;
  }
  // A bytes payload is never read by commands that take no payload argument.
  EXPECT_EQ(c.call_and_wait("open_lumoria_home", std::vector<std::uint8_t>{0}), resolved("null"));
}

TEST(Router, ASynchronousCommandIsAnsweredWhileAnEarlierTaskStillWaits) {
  CommandApp c;
  std::promise<void> dialog_open, user_answers;
  auto release = user_answers.get_future().share();
  // The fake picker signals that the dialog is open, then blocks until the test releases it,
  // keeping pick_ad_image's task pending.
  c.backend->on_pick_file = [&](const shell::FileDialogOptions&) -> shell::Result<std::optional<shell::FilePick>> {
    dialog_open.set_value();
    release.wait();
    return std::optional<shell::FilePick>{};
  };
  auto picked = c.call("pick_ad_image");
  // The router has returned: the pick waits in its task, the status is answered at once.
  auto status = c.call("updater_get_status");
  ASSERT_EQ(status.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(status.get().ok);
  // Waiting for the dialog first ensures the pick is really in progress when it is checked to be
  // still pending.
  ASSERT_EQ(dialog_open.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(picked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  user_answers.set_value();
  ASSERT_EQ(picked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(picked.get(), resolved("null"));
}

TEST(Router, TaskCommandsRunOffTheEventLoopThread) {
  CommandApp c;
  // -1 means on_notify never ran; 0 means it ran off the loop thread.
  std::atomic<int> on_loop{-1};
  c.backend->on_notify = [&](const shell::Notification&) -> shell::Status {
    on_loop = c.backend->on_loop_thread() ? 1 : 0;
    return {};
  };
  EXPECT_EQ(c.call_and_wait("show_native_notification", Json{{"title", "t"}, {"body", "b"}}), resolved("null"));
  EXPECT_EQ(on_loop.load(), 0);
}

TEST(Router, UpdaterCommandsOfAnUnconfiguredUpdater) {
  CommandApp c;
  // The expected status JSON: disabled, idle, the build's version and null for every other field.
  const std::string status = R"({"enabled":false,"phase":"idle","currentVersion":")" + std::string(lumoria::kVersion) +
                             R"(","newVersion":null,"notes":null,"progressPercent":null,"error":null})";
  EXPECT_EQ(c.call_and_wait("updater_get_status"), resolved(status));
  EXPECT_EQ(c.call_and_wait("updater_check"), resolved(status));
  // Download refuses with updater_disabled and install with update_not_ready, while check only
  // returns the same status.
  EXPECT_EQ(c.call_and_wait("updater_download"), rejected("updater_disabled"));
  EXPECT_EQ(c.call_and_wait("updater_install_relaunch"), rejected("update_not_ready"));
  // Nothing above changed the store.
  EXPECT_EQ(c.call_and_wait("updater_get_status"), resolved(status));
}

}  // namespace
