// The platform seam, on each system it is built for (the Windows build runs it under wine).
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shell/platform.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = shell::platform;

#ifdef _WIN32
constexpr const char* kDataHome = "LOCALAPPDATA";
void set_env(const char* name, const char* value) { ::SetEnvironmentVariableA(name, value); }
#else
constexpr const char* kDataHome = "XDG_DATA_HOME";
void set_env(const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); }
#endif

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::make_private_dir(fs::temp_directory_path(), "lumoria-platform-");
    ASSERT_TRUE(dir) << dir.error();
    root_ = *dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST_F(PlatformFiles, WholeFilesAreWrittenReplacedAndReadBack) {
  const std::string binary("a\0b\r\n\xFF", 6);
  ASSERT_TRUE(platform::write_file(root_ / "f", "a longer first text"));
  ASSERT_TRUE(platform::write_file(root_ / "f", binary));  // truncated, then written
  EXPECT_EQ(platform::read_file(root_ / "f"), shell::Result<std::string>(binary));
  EXPECT_FALSE(platform::read_file(root_ / "missing"));
  EXPECT_FALSE(platform::read_file(root_));  // a folder is an error, not a throw
  EXPECT_FALSE(platform::write_file(root_ / "no" / "f", "x"));
}

TEST_F(PlatformFiles, AnInputFileIsARegularFileReadInPiecesAndAgain) {
  const std::string text(70000, 'q');
  ASSERT_TRUE(platform::write_file(root_ / "in", text));
  auto file = platform::InputFile::open_regular(root_ / "in");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size(), shell::Result<std::uint64_t>(text.size()));
  for (int round = 0; round < 2; ++round) {
    std::string got;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = file->read(buf);
      ASSERT_TRUE(n) << n.error();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, text) << round;
    ASSERT_TRUE(file->rewind());
  }
  // A folder and a missing file are refused, each with the system's text and number.
  for (const fs::path& p : {root_, root_ / "missing"}) {
    auto refused = platform::InputFile::open_regular(p);
    ASSERT_FALSE(refused) << p;
    EXPECT_NE(refused.error().find(" (os error "), std::string::npos) << refused.error();
  }
}

TEST_F(PlatformFiles, NewFilesAndFoldersNeverTakeWhatIsThere) {
  ASSERT_TRUE(platform::write_new_file(root_ / "new", bytes_of("one")));
  auto again = platform::write_new_file(root_ / "new", bytes_of("two"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find(" at path " + (root_ / "new").string()), std::string::npos) << again.error();
  EXPECT_EQ(platform::read_file(root_ / "new"), shell::Result<std::string>("one"));

  EXPECT_TRUE(platform::make_directory(root_ / "d"));
  EXPECT_TRUE(platform::make_directory(root_ / "d"));  // a real folder already there
  EXPECT_FALSE(platform::make_directory(root_ / "new"));
  EXPECT_FALSE(platform::make_directory(root_ / "no" / "d"));

  std::set<fs::path> dirs;
  for (int i = 0; i < 5; ++i) {
    auto d = platform::make_private_dir(root_, "p-");
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(fs::is_directory(*d));
    EXPECT_EQ(d->filename().string().rfind("p-", 0), 0u);
    dirs.insert(*d);
  }
  EXPECT_EQ(dirs.size(), 5u);
}

TEST(Platform, TheProgramAndTheDataHomeAreFound) {
  auto self = platform::program_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(fs::is_regular_file(*self)) << *self;

  std::string saved;
  const bool had = std::getenv(kDataHome) != nullptr;
  if (had) saved = std::getenv(kDataHome);
  const fs::path chosen = fs::temp_directory_path() / "lumoria-data-home";
  set_env(kDataHome, chosen.string().c_str());
  EXPECT_EQ(platform::local_data_home(), shell::Result<fs::path>(chosen));
  set_env(kDataHome, "relative/path");  // not absolute: the system's own folder
  auto fallback = platform::local_data_home();
  set_env(kDataHome, had ? saved.c_str() : nullptr);
  if (fallback) {
    EXPECT_TRUE(fallback->is_absolute()) << *fallback;
  }
}

TEST(Platform, RandomBytesFillTheWholeSpan) {
  std::vector<std::uint8_t> a(64), b(64);
  platform::random_bytes(a);
  platform::random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(std::count(a.begin(), a.end(), 0), 64);
}

}  // namespace
