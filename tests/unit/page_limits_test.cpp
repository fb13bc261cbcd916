// What a page may start that the user did not ask for, as a backend meets the rules: a
// foreign frame's downloads and windows without a gesture refused, the page's own ones
// counted, the user asked before a document's automatic downloads go on, and the places
// freed when what held them ends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "shell/engine.hpp"
#include "shell/page_limits.hpp"

namespace {

using command_test::CommandApp;
using shell::DownloadAdmission;
using shell::PageStart;
using shell::PageTicket;

// kSite is the page's own origin in every start() below, and kAds stands for a foreign frame; the
// initiator cases expect these exact texts back, with no trailing slash or path.
const std::string kSite = "https://lumoria.app";
const std::string kAds = "https://ads.example";

// Builds a request in PageStart's field order: the window label (default "main"), the page's site,
// the origin the engine named as initiator (nullopt when it named none) and whether a user gesture
// came with it.
PageStart start(std::optional<std::string> initiator, bool gesture, std::string label = "main") {
  return PageStart{std::move(label), kSite, std::move(initiator), gesture};
}

// The answer a download got, or none while it waits.
struct Download {
  // Stays empty while admit_download holds the request for the user's answer; a refusal and a
  // start both fill it.
  std::optional<DownloadAdmission> answer;
  // Started means an answer came and it carries a ticket; a test keeps the ticket alive to hold a
  // place, and dropping it frees the place.
  bool started() const { return answer && answer->ticket; }
};

// The callback shares ownership of the Download, so the answer lands in it whether admit_download
// calls back at once or later, after the user answers, even once the test has dropped its own
// pointer.
std::shared_ptr<Download> download(CommandApp& c, PageStart s) {
  auto d = std::make_shared<Download>();
  shell::admit_download(c.app, std::move(s), [d](DownloadAdmission a) { d->answer = std::move(a); });
  return d;
}

TEST(PageStartInitiator, IsTheRefererOrTheBlobsOriginAndNothingElse) {
  struct Case {
    const char* url;
    const char* referer;
    std::optional<std::string> expected;
  };
  // The referer is read first and the blob URL's origin only without one: a blob from ads.example
  // with a lumoria.app referer gives kSite. Only the origin is kept, so path and query go; data:,
  // blob:null, an empty referer, an unparsable referer and about:srcdoc give none.
  const Case cases[] = {
      {"https://ads.example/r.csv", "https://lumoria.app/fr/rooms?x=1", kSite},
      {"https://lumoria.app/r.csv", "https://ads.example/", kAds},
      {"https://lumoria.app/r.csv", "http://localhost:3000/", "http://localhost:3000"},
      {"blob:https://ads.example/8d5bf988-1649", "", kAds},
      {"blob:https://ads.example/8d5bf988-1649", "https://lumoria.app/", kSite},
      {"lumoria-shell://localhost/r.csv", "lumoria-shell://localhost/index.html", "lumoria-shell://localhost"},
      {"data:text/csv,a", "", std::nullopt},
      {"blob:null/8d5bf988", "", std::nullopt},
      {"https://lumoria.app/r.csv", "", std::nullopt},
      {"https://lumoria.app/r.csv", "not a url", std::nullopt},
      {"https://lumoria.app/r.csv", "about:srcdoc", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.url) + " / " + tc.referer);
    EXPECT_EQ(shell::request_initiator_origin(tc.url, tc.referer), tc.expected);
  }
}

// A foreign initiator is refused only without a gesture; the page's own origin and an unnamed
// initiator start either way.
TEST(PageDownloads, AForeignFramesOnesWithoutAGestureAreRefusedAndTheRestStart) {
  struct Case {
    const char* what;
    std::optional<std::string> initiator;
    bool gesture;
    bool started;
  };
  const Case cases[] = {
      {"a foreign frame by itself", kAds, false, false},
      {"a foreign frame on a click", kAds, true, true},
      {"the page's own document by itself", kSite, false, true},
      {"the page's own document on a click", kSite, true, true},
      {"a document the engine does not name", std::nullopt, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    CommandApp c;
    auto d = download(c, start(tc.initiator, tc.gesture));
    // Each case must be answered at once, since none of them reaches the count at which the user
    // is asked.
    ASSERT_TRUE(d->answer);
    EXPECT_EQ(d->started(), tc.started);
    EXPECT_EQ(d->answer->tell_user, "") << "the user did not ask, or it started";
    EXPECT_TRUE(c.backend->messages().empty());
  }
}

TEST(PageDownloads, ADocumentsAutomaticOnesAskTheUserOnceAndWaitForTheAnswer) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    CommandApp c;
    // hold_messages keeps the question open in the fake, so the downloads behind it stay waiting
    // until answer_open_messages is called.
    c.backend->hold_messages = true;
    std::vector<PageTicket> held;
    // The first kAutomaticDownloadsBeforeAsking gestureless downloads start unasked; their tickets
    // are kept so they go on holding their places.
    for (std::size_t i = 0; i < shell::kAutomaticDownloadsBeforeAsking; ++i) {
      auto d = download(c, start(std::nullopt, false));
      ASSERT_TRUE(d->started()) << i;
      held.push_back(d->answer->ticket);
    }
    EXPECT_TRUE(c.backend->messages().empty());
    // The next ones wait for one question, a bounded number of them.
    std::vector<std::shared_ptr<Download>> waiting;
    // Fills the queue behind the one question to kMaxDownloadsWaiting; the next one gets a refusal
    // at once instead of waiting.
    for (std::size_t i = 0; i < shell::kMaxDownloadsWaiting; ++i) waiting.push_back(download(c, start(kSite, false)));
    for (auto& w : waiting) EXPECT_FALSE(w->answer);
    auto over = download(c, start(kSite, false));
    ASSERT_TRUE(over->answer);
    EXPECT_FALSE(over->started()) << "more than may wait";
    // A click needs no question.
    auto clicked = download(c, start(kSite, true));
    EXPECT_TRUE(clicked->started());
    // Dropping the clicked download's ticket frees its place again.
    clicked.reset();

    auto messages = c.backend->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].window_label, "main");
    EXPECT_NE(messages[0].message.find("https://lumoria.app"), std::string::npos) << messages[0].message;
    EXPECT_EQ(messages[0].buttons, shell::MessageDialog::Buttons::YesNo);
    // The question names the site, offers yes or no, and Enter must not count as yes.
    EXPECT_FALSE(messages[0].enter_answers_yes) << "a key meant for the page must not grant it";

    // Freeing the held tickets before answering leaves room, so an allowed answer can start every
    // waiting download.
    held.clear();  // the first ones ended meanwhile: room for all that wait
    c.backend->answer_open_messages(allow);
    for (auto& w : waiting) {
      ASSERT_TRUE(w->answer);
      EXPECT_EQ(w->started(), allow);
    }
    waiting.clear();
    // The answer holds for the rest of the document, without asking again.
    auto after = download(c, start(std::nullopt, false));
    ASSERT_TRUE(after->answer);
    EXPECT_EQ(after->started(), allow);
    EXPECT_EQ(c.backend->messages().size(), 1u);

    // A new document starts its count anew.
    after.reset();
    // Committing a new document in "main" resets its automatic count, so the next gestureless
    // download starts unasked even after a refusal.
    shell::window_document_committed(c.app, "main");
    EXPECT_TRUE(download(c, start(std::nullopt, false))->started());
  }
}

TEST(PageDownloads, ANewDocumentRefusesTheOldOnesWaitingAndItsAnswerCountsForNothing) {
  CommandApp c;
  c.backend->hold_messages = true;
  // The Downloads returned here drop at once and free their places, but they still count toward
  // the document's automatic downloads, so the next one waits.
  for (std::size_t i = 0; i < shell::kAutomaticDownloadsBeforeAsking; ++i) download(c, start(kSite, false));
  auto waiting = download(c, start(kSite, false));
  ASSERT_FALSE(waiting->answer);
  shell::window_document_committed(c.app, "main");
  ASSERT_TRUE(waiting->answer);
  EXPECT_FALSE(waiting->started());
  // Answering the old document's question after the commit grants the new document nothing.
  c.backend->answer_open_messages(true);  // the old document's question
  for (std::size_t i = 0; i < shell::kAutomaticDownloadsBeforeAsking; ++i)
    EXPECT_TRUE(download(c, start(kSite, false))->started()) << i;
  // Once the new document's own count is used up, the next download waits on a second question.
  EXPECT_FALSE(download(c, start(kSite, false))->answer) << "the old answer did not carry over: asked again";
  EXPECT_EQ(c.backend->messages().size(), 2u);
}

TEST(PageDownloads, AtMostSoManyRunAtOnceAndAnEndedOneFreesItsPlace) {
  CommandApp c;
  // Every question is answered yes, so automatic downloads past the asking count start and only
  // the running limit holds.
  c.backend->on_message = [](const shell::MessageDialog&) { return true; };
  std::vector<PageTicket> running;
  // Across windows and documents, clicked or not.
  for (std::size_t i = 0; i < shell::kMaxRunningDownloads; ++i) {
    // Gestures alternate, the first four run in "main" and the rest in "other": the running limit
    // is shared across windows.
    auto d = download(c, start(kSite, i % 2 == 0, i < 4 ? "main" : "other"));
    ASSERT_TRUE(d->started()) << i;
    running.push_back(d->answer->ticket);
  }
  auto clicked = download(c, start(kSite, true));
  ASSERT_TRUE(clicked->answer);
  EXPECT_FALSE(clicked->started());
  // A clicked download that is refused is told why; an automatic one is refused silently.
  EXPECT_EQ(clicked->answer->tell_user, "too many downloads at once: the client runs 8 at most");
  auto automatic = download(c, start(kSite, false, "third"));
  ASSERT_TRUE(automatic->answer);
  EXPECT_FALSE(automatic->started());
  EXPECT_EQ(automatic->answer->tell_user, "") << "the user did not ask for it";

  // Dropping one running ticket frees exactly one place.
  running.pop_back();
  EXPECT_TRUE(download(c, start(kSite, true))->started());
}

TEST(PageWindows, AForeignFrameNeedsAGestureAndAPageHasSoManyOpenAtMost) {
  struct Case {
    const char* what;
    std::optional<std::string> initiator;
    bool gesture;
    bool opened;
  };
  const Case cases[] = {
      {"a foreign frame by itself", kAds, false, false},
      {"a foreign frame on a click", kAds, true, true},
      {"the page's own document by itself", kSite, false, true},
      {"a document the engine does not name", std::nullopt, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    CommandApp c;
    // admit_page_window returns a ticket, or null when the window is refused.
    EXPECT_EQ(shell::admit_page_window(c.app, start(tc.initiator, tc.gesture)) != nullptr, tc.opened);
  }

  CommandApp c;
  std::vector<PageTicket> open;
  // kMaxPageWindows counts per window label, whether or not a gesture came with the request.
  for (std::size_t i = 0; i < shell::kMaxPageWindows; ++i) {
    open.push_back(shell::admit_page_window(c.app, start(kSite, i % 2 == 0)));
    ASSERT_NE(open.back(), nullptr) << i;
  }
  EXPECT_EQ(shell::admit_page_window(c.app, start(kSite, true)), nullptr) << "a click opens no more either";
  EXPECT_NE(shell::admit_page_window(c.app, start(kSite, false, "other")), nullptr) << "another window's own count";
  // A new document does not close what the last one opened: the count stays.
  shell::window_document_committed(c.app, "main");
  EXPECT_EQ(shell::admit_page_window(c.app, start(kSite, false)), nullptr);
  open.pop_back();
  EXPECT_NE(shell::admit_page_window(c.app, start(kSite, false)), nullptr) << "a closed one freed its place";
}

}  // namespace
