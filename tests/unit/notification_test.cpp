/*
 * Checks native notifications and the page's notification permission. show_native_notification
 * trims White_Space, uses the product name as a fallback title, shows nothing when both texts are
 * empty, and passes argument and backend errors on as rejections. cut_to_bytes shortens a text to
 * a byte budget on character boundaries. The permission tests show how a refusal or dismissal is
 * remembered per window document, while a grant depends on stored site decisions. Requests asked
 * while a question is open wait for its answer, up to 64 at a time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "shell/engine.hpp"
#include "shell/desktop_notification.hpp"
#include "command_fixture.hpp"
#include "lib/notification.hpp"
#include "shell/notification.hpp"

namespace {

using command_test::CommandApp;
using command_test::rejected;
using command_test::resolved;
using shell::Json;

// Only title and body are compared; the defaulted == lets whole vectors be compared in one
// expectation.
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

// Only the ends are trimmed: inner spaces and tabs stay. When both texts trim to empty, nothing is
// shown, yet the call still resolves null. An empty title with a body falls back to "Lumoria".
// Invisible characters outside White_Space are kept.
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

// A title alone is not enough; the argument error names the missing key, and nothing is shown.
TEST(Notification, AMissingBodyIsRejectedAndShowsNothing) {
  CommandApp c;
  EXPECT_EQ(c.call_and_wait("show_native_notification", Json{{"title", "Hello"}}),
            rejected("invalid args `body` for command `show_native_notification`: command show_native_notification "
                     "missing required key body"));
  EXPECT_TRUE(shown(c).empty());
}

// The backend's failure text is passed on unchanged as the rejection.
TEST(Notification, TheFacilitysErrorTextIsPassedOn) {
  CommandApp c;
  const std::string error =
      "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.Notifications was not provided by any "
      ".service files";
  c.backend->on_notify = [&](const shell::Notification&) -> shell::Status { return shell::fail(error); };
  EXPECT_EQ(c.call_and_wait("show_native_notification", Json{{"title", "t"}, {"body", "b"}}), rejected(error));
}

// Opening the window records requests, so they are cleared first and only the click's effect is
// counted. Sending asks nothing of the window; the click asks for "show" then "focus".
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

// A text that fits is returned whole. Otherwise the longest prefix on a character boundary that
// leaves 3 bytes for the ellipsis is kept. For example, "éééx" (7 bytes) with max 6 leaves 3
// bytes: one é (2) fits, two (4) do not, so "é…" of 5 bytes. With max 2 even the ellipsis does not
// fit, so the result is empty.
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
  // With M = kNotificationTitleMax, M - 3 bytes of text fit before the ellipsis. The 3-byte
  // character starts at M - 4 but would end at M - 1, so it is dropped. That leaves M - 4 "x"
  // bytes plus the ellipsis: M - 1 bytes.
  std::string huge(40u << 20, 'x');
  huge.replace(shell::kNotificationTitleMax - 4, 3, cjk);
  auto title = shell::cut_to_bytes(huge, shell::kNotificationTitleMax);
  EXPECT_EQ(title.size(), shell::kNotificationTitleMax - 1);
  EXPECT_EQ(title.substr(title.size() - 3), ellipsis);
}

// The page's permission question, as the page's script or the page itself calls it
// through the bridge, on the fake backend.
constexpr const char* kRequest = "plugin:notification|request_permission";

// A dismissal (nullopt) answers "default" and a refusal "denied". Five calls open one question.
// Clearing site decisions or committing a document in "other" does not reopen it. A new document
// in "main" asks again, and the question carries the page's origin and the window's label.
TEST(NotificationPermission, ARefusedOrDismissedDocumentIsNotAskedAgainUntilItsWindowHasANewOne) {
  struct Case {
    std::optional<bool> given;
    const char* answer;
  };
  const Case cases[] = {{std::nullopt, "\"default\""}, {false, "\"denied\""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    CommandApp c;
    c.backend->on_ask = [&](const shell::SitePermissionRequest&) { return tc.given; };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.call_and_wait(kRequest), resolved(tc.answer)) << "request " << i;
    EXPECT_EQ(c.backend->questions().size(), 1u) << "the loop opened a dialog each time";

    // The document's answer holds even when the site's stored decisions are reset, and
    // another window's new document changes nothing here.
    c.app.site_permissions().clear();
    shell::window_document_committed(c.app, "other");
    EXPECT_EQ(c.call_and_wait(kRequest), resolved(tc.answer));
    EXPECT_EQ(c.backend->questions().size(), 1u);

    // The next document asks for itself.
    shell::window_document_committed(c.app, "main");
    c.backend->on_ask = [](const shell::SitePermissionRequest&) { return std::optional<bool>(true); };
    EXPECT_EQ(c.call_and_wait(kRequest), resolved("\"granted\""));
    ASSERT_EQ(c.backend->questions().size(), 2u);
    EXPECT_EQ(c.backend->questions()[1].origin, "lumoria-shell://localhost");
    EXPECT_EQ(c.backend->questions()[1].window_label, "main");
  }
}

// hold_questions keeps the question open until answer_open_questions, so the three calls share one
// question and all get its dismissal.
TEST(NotificationPermission, RequestsWhileTheQuestionIsOpenGetItsAnswer) {
  CommandApp c;
  c.backend->hold_questions = true;
  std::vector<std::future<command_test::Reply>> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(c.call(kRequest));
  EXPECT_EQ(c.backend->questions().size(), 1u) << "a second dialog while one is open";
  for (auto& f : asked) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered unasked";
  c.backend->answer_open_questions(std::nullopt);
  for (auto& f : asked) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(f.get(), resolved("\"default\""));
  }

  // A page that asks without end while the question is open does not pile up its calls:
  // past 64 waiting, the rest are answered undecided at once.
  shell::window_document_committed(c.app, "main");
  std::vector<std::future<command_test::Reply>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(c.call(kRequest));
  int waiting = 0;
  for (auto& f : flood) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++waiting;
    } else {
      EXPECT_EQ(f.get(), resolved("\"default\""));
    }
  }
  EXPECT_EQ(waiting, 64);
  c.backend->answer_open_questions(std::nullopt);
  // Futures already read by get() in the loop above are no longer valid, so only the 64 that
  // waited are checked here.
  for (auto& f : flood)
    if (f.valid()) {
      EXPECT_EQ(f.get(), resolved("\"default\""));
    }

  // A grant is the stored decision's to give, so a reset in the same document asks again.
  shell::window_document_committed(c.app, "main");
  auto first = c.call(kRequest), second = c.call(kRequest);
  c.backend->answer_open_questions(true);
  EXPECT_EQ(first.get(), resolved("\"granted\""));
  EXPECT_EQ(second.get(), resolved("\"granted\""));
  EXPECT_EQ(c.call_and_wait(kRequest), resolved("\"granted\""));
  EXPECT_EQ(c.backend->questions().size(), 3u);
  c.app.site_permissions().clear();
  auto after_reset = c.call(kRequest);
  EXPECT_EQ(c.backend->questions().size(), 4u);
  c.backend->answer_open_questions(std::nullopt);
  EXPECT_EQ(after_reset.get(), resolved("\"default\""));

  // An answer that comes once the window has a new document is not that document's.
  shell::window_document_committed(c.app, "main");
  auto old_document = c.call(kRequest);
  shell::window_document_committed(c.app, "main");
  c.backend->answer_open_questions(std::nullopt);
  EXPECT_EQ(old_document.get(), resolved("\"default\""));
  auto new_document = c.call(kRequest);
  EXPECT_EQ(c.backend->questions().size(), 6u) << "the new document was answered with the last one's dismissal";
  c.backend->answer_open_questions(false);
  EXPECT_EQ(new_document.get(), resolved("\"denied\""));
}

}  // namespace
