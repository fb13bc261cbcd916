#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/engine.hpp"
#include "shell/builder.hpp"
#include "lib/web_data_marker.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"
#include "shell/platform.hpp"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// The variable that names the local data home.
#ifdef _WIN32
constexpr const char* kDataHome = "LOCALAPPDATA";
void set_env(const char* name, const std::string& value) { ::SetEnvironmentVariableA(name, value.c_str()); }
void unset_env(const char* name) { ::SetEnvironmentVariableA(name, nullptr); }
#else
constexpr const char* kDataHome = "XDG_DATA_HOME";
void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { ::unsetenv(name); }
#endif

shell::AppContext real_context() {
  shell::AppContext ctx;
  lumoria::create_context(ctx, lumoria::settings::asset_table());
  return ctx;
}

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A temporary XDG data home and an application with a main window over it.
class Marker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = shell::make_private_dir(fs::temp_directory_path(), "lumoria-marker-");
    ASSERT_TRUE(dir) << dir.error();
    root = *dir;
    if (const char* old = std::getenv(kDataHome)) saved = old;
    set_data_home(root / "data");
    auto built = shell::Builder().build(real_context(), backend);
    ASSERT_TRUE(built) << built.error();
    app = *built;
    shell::WindowBuilder wb;
    wb.entry.label = "main";
    ASSERT_TRUE(app.build_window(std::move(wb)));
    window = backend->window("main");
  }
  void TearDown() override {
    if (saved) {
      set_env(kDataHome, *saved);
    } else {
      unset_env(kDataHome);
    }
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  void set_data_home(const fs::path& p) { set_env(kDataHome, p.string()); }
  fs::path folder() const { return root / "data" / "com.lumoria.desktop"; }
  fs::path marker() const { return folder() / "auth_ui_cache_version.txt"; }
  int wipes() const {
    int n = 0;
    for (const auto& r : window->requests()) n += r == "clear";
    return n;
  }
  void start() { lumoria::ensure_auth_ui_cache(app); }

  fs::path root;
  std::optional<std::string> saved;
  std::shared_ptr<shell::fake::FakeBackend> backend = std::make_shared<shell::fake::FakeBackend>();
  shell::AppHandle app;
  std::shared_ptr<shell::fake::FakeWindow> window;
};

TEST_F(Marker, FirstStartWipesAndWritesTheVersionThenStaysQuiet) {
  start();
  EXPECT_EQ(wipes(), 1);
  EXPECT_EQ(slurp(marker()), "6");
  start();
  EXPECT_EQ(wipes(), 1);
}

TEST_F(Marker, CurrentVersionWithSurroundingWhiteSpaceIsLeftAlone) {
  for (std::string text : {"6", "6\n", " 6 ", "\t6\r\n", "\xE2\x80\x83" "6\xC2\xA0", "\xE3\x80\x80" "6\xE2\x80\xA8"}) {
    fs::create_directories(folder());
    spit(marker(), text);
    window->clear_requests();
    start();
    EXPECT_EQ(wipes(), 0) << text;
    EXPECT_EQ(slurp(marker()), text) << "rewritten: " << text;
  }
}

TEST_F(Marker, AnyOtherContentWipesAndRewrites) {
  const std::string contents[] = {"5", "06", "6.0", "", "6 6", "\xFF", "6\xFF", "\xC0\xB6", "\xED\xA0\x80" "6",
                                  "\xE2\x80\x8B" "6"};  // U+200B is not White_Space
  for (const auto& text : contents) {
    fs::create_directories(folder());
    spit(marker(), text);
    window->clear_requests();
    start();
    EXPECT_EQ(wipes(), 1) << ::testing::PrintToString(text);
    EXPECT_EQ(slurp(marker()), "6") << ::testing::PrintToString(text);
  }
}

TEST_F(Marker, WithoutAMainWindowTheMarkerIsStillWritten) {
  ASSERT_TRUE(window->close());
  shell::window_destroyed(app, "main");
  start();
  EXPECT_EQ(slurp(marker()), "6");
}

TEST_F(Marker, AFailingClearStillWritesTheMarker) {
  window->fail_on("clear", "busy");
  start();
  EXPECT_EQ(slurp(marker()), "6");
}

TEST_F(Marker, AnUncreatableFolderDoesNothing) {
  spit(root / "file", "x");
  set_data_home(root / "file" / "data");
  start();
  EXPECT_EQ(wipes(), 0);
  EXPECT_FALSE(fs::exists(root / "file" / "data"));
}

// Windows always has its known folder; the read-only case takes a Linux file-system identity.
#ifndef _WIN32
TEST_F(Marker, AnUnresolvableFolderDoesNothing) {
  ::unsetenv("XDG_DATA_HOME");
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  ::unsetenv("HOME");
  start();
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_EQ(wipes(), 0);
}

#endif

// The marker path is a folder: it cannot be read or replaced, so each start wipes again.
TEST_F(Marker, AnUnwritableMarkerWipesOnEveryStart) {
  fs::create_directories(marker());
  start();
  start();
  EXPECT_EQ(wipes(), 2);
  EXPECT_TRUE(fs::is_directory(marker()));
}

#ifndef _WIN32
// A marker that is a link, to another file of the user's or to none: the link is
// replaced by a marker of the user's alone, and nothing is written through it.
TEST_F(Marker, AMarkerThatIsALinkIsReplacedAndItsTargetLeftAlone) {
  const fs::path other = root / "notes.txt", missing = root / "missing.txt";
  struct Case {
    fs::path target;
    std::optional<std::string> content;  // none: the link leads nowhere
  } cases[] = {{other, "the user's notes"}, {missing, std::nullopt}};
  for (const auto& c : cases) {
    fs::create_directories(folder());
    fs::remove(marker());
    if (c.content) spit(c.target, *c.content);
    fs::create_symlink(c.target, marker());
    window->clear_requests();
    start();
    EXPECT_EQ(wipes(), 1) << c.target;
    EXPECT_EQ(slurp(c.target), c.content) << c.target;
    EXPECT_FALSE(fs::is_symlink(marker())) << c.target;
    EXPECT_EQ(slurp(marker()), "6") << c.target;
    struct stat st {};
    ASSERT_EQ(::lstat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.target;
  }
}

// A read-only "5" in a folder the user may write (where a rename could replace it). Root
// ignores file modes, so the checks run with the file-system identity of an unprivileged
// user on this thread only (setfsuid drops the override capabilities for this thread),
// who owns the folder.
TEST_F(Marker, AReadOnlyOldMarkerWipesOnEveryStartAndStaysUnchanged) {
  fs::create_directories(folder());
  spit(marker(), "5");
  ASSERT_EQ(::chmod(marker().c_str(), 0444), 0);
  for (const fs::path& dir : {root, root / "data", folder()}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

  const bool root_user = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root_user) {
    ASSERT_EQ(::chown(folder().c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  }
  auto as_user = [&](auto fn) {
    if (root_user) ::setfsuid(kNobody);
    fn();
    if (root_user) ::setfsuid(0);
  };
  bool writable = true;
  as_user([&] {
    int fd = ::open(marker().c_str(), O_WRONLY);
    writable = fd >= 0;
    if (fd >= 0) ::close(fd);
  });
  if (writable) GTEST_SKIP() << "cannot make the marker read-only here";

  as_user([&] { start(); });
  as_user([&] { start(); });
  EXPECT_EQ(wipes(), 2);
  EXPECT_EQ(slurp(marker()), "5");
}
#endif

TEST(TrimUtf8WhiteSpace, TrimsUnicodeWhiteSpaceAndRejectsIllFormedText) {
  EXPECT_EQ(lumoria::trim_utf8_white_space(" \t\n\v\f\r6 \xC2\x85"), "6");
  EXPECT_EQ(lumoria::trim_utf8_white_space("\xE1\x9A\x80" "a b\xE2\x80\x8A"), "a b");
  EXPECT_EQ(lumoria::trim_utf8_white_space("   "), "");
  EXPECT_EQ(lumoria::trim_utf8_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
  EXPECT_EQ(lumoria::trim_utf8_white_space("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  for (const char* bad : {"\x80", "\xC3", "\xE2\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF", "\xF8\x88\x80\x80\x80"})
    EXPECT_EQ(lumoria::trim_utf8_white_space(bad), std::nullopt) << ::testing::PrintToString(std::string(bad));
}

}  // namespace
