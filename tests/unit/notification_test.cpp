#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "lib/notification.hpp"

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

}  // namespace
