// The engine's web-view rules as a backend meets them: permission requests and the site
// permission store, and the client's own scheme.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "shell/engine.hpp"
#include "shell/platform.hpp"
#include "shell/site_permissions.hpp"

namespace {

using command_test::CommandApp;
namespace fs = std::filesystem;

// The default origin, used both for the page address and as the document origin in the permission
// requests below.
const std::string kSite = "https://lumoria.app";

// The answer a permission request got, or none while it waits.
struct Asked {
  std::optional<bool> answer;
};

// Sends a permission request for window main and returns the record the callback fills; while
// questions are held, the answer stays empty until they are answered.
std::shared_ptr<Asked> request(CommandApp& c, std::vector<std::string> kinds, std::string url = kSite + "/fr/rooms",
                               std::string origin = kSite) {
  auto asked = std::make_shared<Asked>();
  shell::handle_permission_request(c.app, shell::PermissionCall{"main", std::move(url), std::move(origin), std::move(kinds)},
                                   [asked](bool yes) { asked->answer = yes; });
  return asked;
}

TEST(PermissionRequest, IsJudgedAsTheDocumentThatIsThereAndAskedOnce) {
  struct Case {
    const char* what;
    std::string url, origin;
    std::vector<std::string> kinds;
    std::optional<bool> user;       // the user's answer to a question
    std::optional<bool> expected;
    std::size_t questions;
  };
  // The user's answer is given and stored, and a dismissal refuses; a page address on another
  // origin than the document's, the opaque "null" origin, device-info alone, or no kinds at all
  // are refused without a question.
  const Case cases[] = {
      {"allowed", kSite + "/a", kSite, {"microphone", "camera"}, true, true, 1},
      {"blocked", kSite + "/a", kSite, {"location"}, false, false, 1},
      {"dismissed", kSite + "/a", kSite, {"notifications"}, std::nullopt, false, 1},
      {"a view on its way elsewhere", "https://other.example/", kSite, {"camera"}, true, false, 0},
      {"an opaque document", kSite + "/a", "null", {"camera"}, true, false, 0},
      {"device names alone are never asked", kSite + "/a", kSite, {"device-info"}, true, false, 0},
      {"nothing asked for", kSite + "/a", kSite, {}, true, false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    CommandApp c;
    // The fake backend answers each question with what on_ask returns, here the case's user
    // answer.
    c.backend->on_ask = [&](const shell::SitePermissionRequest&) { return tc.user; };
    EXPECT_EQ(request(c, tc.kinds, tc.url, tc.origin)->answer, tc.expected);
    auto questions = c.backend->questions();
    ASSERT_EQ(questions.size(), tc.questions);
    if (!questions.empty()) {
      EXPECT_EQ(questions[0].window_label, "main");
      EXPECT_EQ(questions[0].kinds, tc.kinds);
    }
    // A stored answer is given again without a question; a dismissal stored nothing.
    EXPECT_EQ(request(c, tc.kinds, tc.url, tc.origin)->answer, tc.expected);
    // A stored answer adds no question, so the count stays the same; a dismissal stored nothing,
    // so the second request asks again: dismissed gives 1 question, then 2.
    EXPECT_EQ(c.backend->questions().size(), tc.questions * (tc.user ? 1 : 2));
  }
}

TEST(PermissionRequest, DeviceNamesFollowAnEarlierMicrophoneOrCameraGrant) {
  CommandApp c;
  EXPECT_EQ(request(c, {"device-info"})->answer, false);
  // A stored camera grant for kSite lets a device-info request through without a question; the
  // grant is per site, so another origin is still refused.
  c.app.site_permissions().set(kSite, {"camera"}, true);
  EXPECT_EQ(request(c, {"device-info"})->answer, true);
  EXPECT_EQ(request(c, {"device-info"}, "https://other.example/", "https://other.example")->answer, false);
  EXPECT_TRUE(c.backend->questions().empty());
}

TEST(SitePermissionStore, OneQuestionPerSiteAndKindsHoweverManyAsk) {
  CommandApp c;
  // Held questions stay open until answer_open_questions, so several requests can wait at once.
  c.backend->hold_questions = true;
  auto first = request(c, {"microphone", "camera"});
  auto second = request(c, {"microphone", "camera"});
  auto other_kinds = request(c, {"camera"});
  // Two questions, not three: the identical second request joins the first open question, while
  // camera alone is a different set of kinds and gets its own.
  ASSERT_EQ(c.backend->questions().size(), 2u);
  EXPECT_EQ(c.backend->questions()[0].question, "Allow https://lumoria.app to use your microphone and camera?");
  EXPECT_EQ(c.backend->questions()[1].question, "Allow https://lumoria.app to use your camera?");
  EXPECT_FALSE(first->answer);
  // One call answers every open question, and each waiting request receives that answer.
  c.backend->answer_open_questions(true);
  EXPECT_EQ(first->answer, true);
  EXPECT_EQ(second->answer, true);
  EXPECT_EQ(other_kinds->answer, true);
  // One refused kind refuses a request for it with others.
  c.app.site_permissions().set(kSite, {"camera"}, false);
  EXPECT_EQ(request(c, {"microphone", "camera"})->answer, false);
  EXPECT_EQ(c.backend->questions().size(), 2u);
}

TEST(SitePermissionStore, ClearingBrowsingDataForgetsTheAnswers) {
  CommandApp c;
  auto window = c.open_main_window();
  c.app.site_permissions().set(kSite, {"notifications"}, true);
  // Clearing the window's browsing data also empties the site permission store.
  ASSERT_TRUE(window->clear_browsing_data());
  EXPECT_TRUE(c.app.site_permissions().all().empty());
  // A window that could not clear its own data keeps the answers as well.
  c.app.site_permissions().set(kSite, {"notifications"}, true);
  window->fail_on("clear", "refused");
  EXPECT_FALSE(window->clear_browsing_data());
  EXPECT_EQ(c.app.site_permissions().get(kSite, "notifications"), true);
}

TEST(SitePermissionStore, KeepsItsAnswersInAPrivateFileAcrossRuns) {
  // The folder name carries the process id so parallel runs do not share a file; it is removed
  // first in case an earlier run left it behind.
  fs::path dir = fs::temp_directory_path() / ("lumoria-store-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "site-permissions.json";
  {
    // An older, wider file, with entries of the wrong shape beside good ones.
    std::ofstream(file) << R"({"https://a.example":{"camera":true,"location":"yes"},"https://b.example":7})";
#ifndef _WIN32
    ::chmod(file.c_str(), 0644);
#endif
  }
  // A store reads its file when it is constructed; all() is checked straight afterwards.
  shell::fake::FakeBackend backend;
  {
    auto store = std::make_shared<shell::SitePermissions>(backend, file);
    // Loading keeps only well-formed entries, a boolean answer under a site object: the string
    // answer and the numeric site entry are dropped.
    EXPECT_EQ(store->all(), (std::map<std::string, std::map<std::string, bool>>{{"https://a.example", {{"camera", true}}}}));
    // Setting an answer writes the file; the mode check below shows it ends up 0600 though it was
    // created 0644.
    store->set("https://c.example", {"notifications"}, false);
  }
#ifndef _WIN32  // the file's mode bits are POSIX's
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // A new store on the same file reads both the kept older entry and the new answer.
  auto again = std::make_shared<shell::SitePermissions>(backend, file);
  EXPECT_EQ(again->get("https://c.example", "notifications"), false);
  EXPECT_EQ(again->get("https://a.example", "camera"), true);
  // clear removes the file itself rather than leaving an empty one.
  again->clear();
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(dir);
}

#ifndef _WIN32
// Keeps a folder (or a file) from being changed for as long as it lives: read-only for a
// user, immutable for root, whom modes do not stop.
class Blocked {
 public:
  // For a normal user, mode 0500 takes write permission away; blocked_ records whether the change
  // worked.
  explicit Blocked(const fs::path& path) : path_(path) {
    if (::geteuid() != 0) {
      blocked_ = ::chmod(path.c_str(), 0500) == 0;
      return;
    }
    // Root ignores mode bits, so the immutable flag is set through FS_IOC_SETFLAGS; if opening or
    // either ioctl fails, blocked_ stays false.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      blocked_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  // Undoes only what the constructor managed, mode 0700 for a user or clearing the immutable flag
  // for root, so the folder can be removed at the end of the test.
  ~Blocked() {
    if (!blocked_) return;
    if (::geteuid() != 0) {
      ::chmod(path_.c_str(), 0700);
      return;
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool blocked() const { return blocked_; }

 private:
  fs::path path_;
  bool blocked_ = false;
};

TEST(SitePermissionStore, AnAnswerOrAResetThatCannotBeWrittenIsNeverLostSilently) {
  const fs::path dir = fs::temp_directory_path() / ("lumoria-store-blocked-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "site-permissions.json";
  shell::fake::FakeBackend backend;
  const std::map<std::string, std::map<std::string, bool>> none;
  {
    // The first answer is saved while the folder is still writable, so the file exists before
    // anything is blocked.
    auto store = std::make_shared<shell::SitePermissions>(backend, file);
    ASSERT_TRUE(store->set("https://a.example", {"camera"}, true));
  }
  {
    auto store = std::make_shared<shell::SitePermissions>(backend, file);
    // Only the folder is blocked here; the file inside keeps its own mode.
    Blocked folder(dir);
    if (!folder.blocked()) GTEST_SKIP() << "this machine cannot keep a folder from being written";
    // An answer that cannot be saved says so and is not kept: it is asked again.
    auto saved = store->set("https://b.example", {"notifications"}, true);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("could not be saved"), std::string::npos) << saved.error();
    EXPECT_EQ(store->get("https://b.example", "notifications"), std::nullopt);
    backend.on_ask = [](const shell::SitePermissionRequest&) { return std::optional<bool>(true); };
    std::optional<bool> given;
    // The user answers yes; the callback receives true although the save fails.
    store->ask({"main", "https://b.example", {"notifications"}}, [&](std::optional<bool> a) { given = a; });
    EXPECT_EQ(given, true);  // the user's answer still holds for the request that asked
    EXPECT_EQ(store->get("https://b.example", "notifications"), std::nullopt);
    // A reset whose file cannot be removed empties the file in its place.
    EXPECT_TRUE(store->clear());
  }
  // A fresh store reads the emptied file and finds no answers.
  EXPECT_EQ(std::make_shared<shell::SitePermissions>(backend, file)->all(), none);
  {
    auto store = std::make_shared<shell::SitePermissions>(backend, file);
    ASSERT_TRUE(store->set("https://a.example", {"camera"}, true));
    // Now the file is blocked as well, so it can be neither removed nor rewritten; the two Blocked
    // objects are undone in reverse order, file first.
    Blocked folder(dir), itself(file);
    // Asserted rather than skipped: reaching this point means the folder could be blocked earlier,
    // so the same user can block the file.
    ASSERT_TRUE(itself.blocked());
    // Neither removed nor emptied: the reset says so; the answers are gone from memory.
    auto cleared = store->clear();
    ASSERT_FALSE(cleared);
    // The error names the path of the file that could not be reset.
    EXPECT_NE(cleared.error().find(file.string()), std::string::npos) << cleared.error();
    EXPECT_EQ(store->all(), none);
  }
  fs::remove_all(dir);
}
#endif

TEST(LocalScheme, ServesTheEmbeddedPagesAndNothingElse) {
  CommandApp c;
  struct Case {
    std::string url;
    int status;
    std::string mime;
  };
  // Only host localhost on the lumoria-shell scheme is served: the root, an escaped name and a
  // path with a broken escape or an escaped NUL give the start page, while an unknown name,
  // another host, another scheme or text that is no URL give a 404.
  const Case cases[] = {
      {"lumoria-shell://localhost/", 200, "text/html"},
      {"lumoria-shell://localhost/index.html", 200, "text/html"},
      {"lumoria-shell://localhost/%69ndex.html", 200, "text/html"},
      // A broken escape or an escaped NUL names no asset: the start page.
      {"lumoria-shell://localhost/%zz", 200, "text/html"},
      {"lumoria-shell://localhost/index.html%00", 200, "text/html"},
      {"lumoria-shell://localhost/missing.js", 404, "text/plain"},
      {"lumoria-shell://elsewhere/index.html", 404, "text/plain"},
      {"https://lumoria.app/index.html", 404, "text/plain"},
      {"not a url", 404, "text/plain"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto r = shell::serve_local(c.app, tc.url);
    EXPECT_EQ(r.status, tc.status);
    // Only the start of the MIME type is compared, so a parameter such as a charset after it does
    // not matter.
    EXPECT_EQ(r.mime.substr(0, tc.mime.size()), tc.mime);
    if (tc.status == 404) {
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "not found");
    } else {
      EXPECT_FALSE(r.body.empty());
    }
  }
  // A default-constructed handle, with no application behind it, also gets a 404 rather than a
  // failure.
  EXPECT_EQ(shell::serve_local(shell::AppHandle(), "lumoria-shell://localhost/").status, 404);
}

}  // namespace
