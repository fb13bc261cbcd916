#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "lib/notification.hpp"
#include "shell/notification.hpp"

namespace {

using command_test::CommandApp;
using command_test::rejected;
using command_test::resolved;
using shell::Json;

struct Shown {
  std::string title, body;
  bool operator==(const Shown&) const = default;
};

std::vector<Shown> shown(const CommandApp& c) {
  std::vector<Shown> out;
  for (const auto& n : c.backend->notifications()) out.push_back({n.title, n.body});
  return out;
}

// Every character of the White_Space property, in one string.
const std::string kAllWhiteSpace =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    "\u2028\u2029\u202F\u205F\u3000";

TEST(Notification, TrimsWhiteSpaceAndFallsBackToTheProductName) {
  struct Case {
    std::string title, body;
    std::vector<Shown> expected;
  };
  const Case cases[] = {
      {"  Hello  ", "", {{"Hello", ""}}},
      {"", " World", {{"Lumoria", "World"}}},
      {" ", "\n", {}},
      {"", "", {}},
      {kAllWhiteSpace, kAllWhiteSpace, {}},
      {"Bonjour  le\tmonde", "", {{"Bonjour  le\tmonde", ""}}},
      {kAllWhiteSpace + "Titre" + kAllWhiteSpace, "\u3000corps\u00A0", {{"Titre", "corps"}}},
      // Not White_Space: zero-width space, word joiner, the Mongolian vowel separator.
      {"\u200B", "\u2060", {{"\u200B", "\u2060"}}},
      {"\u180Ex\u180E", "", {{"\u180Ex\u180E", ""}}},
  };
  for (const auto& tc : cases) {
    CommandApp c;
    EXPECT_EQ(c.call_and_wait("show_native_notification", Json{{"title", tc.title}, {"body", tc.body}}),
              resolved("null"))
        << tc.title;
    EXPECT_EQ(shown(c), tc.expected) << tc.title;
  }
}

TEST(Notification, AMissingBodyIsRejectedAndShowsNothing) {
  CommandApp c;
  EXPECT_EQ(c.call_and_wait("show_native_notification", Json{{"title", "Hello"}}),
            rejected("invalid args `body` for command `show_native_notification`: command show_native_notification "
                     "missing required key body"));
  EXPECT_TRUE(shown(c).empty());
}

TEST(Notification, TheFacilitysErrorTextIsPassedOn) {
  CommandApp c;
  const std::string error =
      "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.Notifications was not provided by any "
      ".service files";
  c.backend->on_notify = [&](const shell::Notification&) -> shell::Status { return shell::fail(error); };
  EXPECT_EQ(c.call_and_wait("show_native_notification", Json{{"title", "t"}, {"body", "b"}}), rejected(error));
}

TEST(Notification, CarriesTheApplicationAndBringsTheMainWindowForwardWhenClicked) {
  CommandApp c;
  auto window = c.open_main_window();
  window->clear_requests();
  ASSERT_EQ(c.call_and_wait("show_native_notification", Json{{"title", "t"}, {"body", "b"}}), resolved("null"));
  auto sent = c.backend->notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].app_id, "com.lumoria.desktop");
  ASSERT_TRUE(sent[0].icon.has_value());
  EXPECT_GT(sent[0].icon->width, 0u);
  ASSERT_TRUE(sent[0].on_click);
  EXPECT_TRUE(window->requests().empty());
  sent[0].on_click();
  EXPECT_EQ(window->requests(), (std::vector<std::string>{"show", "focus"}));
}

TEST(Notification, LongTextsAreCutOnACharacterBoundary) {
  const std::string e = "\u00e9";     // 2 bytes
  const std::string cjk = "\u4e2d";   // 3 bytes
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "a" + ellipsis},
      {e + e + e, 6, e + e + e},
      {e + e + e + "x", 6, e + ellipsis},  // one é and the ellipsis fit, a second é does not
      {cjk + cjk + cjk, 8, cjk + ellipsis},
      {"ab" + cjk + "c", 5, "ab" + ellipsis},  // never a part of the 3-byte character
      {"abc", 2, ""},                         // no room even for the ellipsis
  };
  for (const auto& tc : cases) {
    auto out = shell::cut_to_bytes(tc.text, tc.max);
    EXPECT_EQ(out, tc.cut) << tc.text << " / " << tc.max;
    EXPECT_LE(out.size(), tc.max);
  }
  std::string huge(40u << 20, 'x');
  huge.replace(shell::kNotificationTitleMax - 4, 3, cjk);
  auto title = shell::cut_to_bytes(huge, shell::kNotificationTitleMax);
  EXPECT_EQ(title.size(), shell::kNotificationTitleMax - 1);
  EXPECT_EQ(title.substr(title.size() - 3), ellipsis);
}

}  // namespace
