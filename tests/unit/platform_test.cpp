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

#ifdef _WIN32
// kDataHome names the variable local_data_home reads on this system; set_env with a null value
// removes the variable.
constexpr const char* kDataHome = "LOCALAPPDATA";
void set_env(const char* name, const char* value) { ::SetEnvironmentVariableA(name, value); }
#else
constexpr const char* kDataHome = "XDG_DATA_HOME";
void set_env(const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); }
#endif

// Each test gets its own fresh private folder under the temporary directory, removed with
// everything in it afterwards; the error_code overload keeps a failed removal from throwing.
class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = shell::make_private_dir(fs::temp_directory_path(), "lumoria-platform-");
    ASSERT_TRUE(dir) << dir.error();
    root_ = *dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// A view over the string's own bytes, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST_F(PlatformFiles, WholeFilesAreWrittenReplacedAndReadBack) {
  // A NUL, CRLF and 0xFF are kept byte for byte; the length is given explicitly because the
  // embedded NUL would otherwise end the literal.
  const std::string binary("a\0b\r\n\xFF", 6);
  ASSERT_TRUE(shell::write_file(root_ / "f", "a longer first text"));
  ASSERT_TRUE(shell::write_file(root_ / "f", binary));  // truncated, then written
  EXPECT_EQ(shell::read_file(root_ / "f", 1 << 20), shell::Result<std::string>(binary));
  EXPECT_FALSE(shell::read_file(root_ / "missing", 1 << 20));
  EXPECT_FALSE(shell::read_file(root_, 1 << 20));  // a folder is an error, not a throw
  // The file holds 6 bytes, so a bound of 5 fails.
  EXPECT_FALSE(shell::read_file(root_ / "f", 5));  // past the bound
  // write_file does not create a missing parent folder.
  EXPECT_FALSE(shell::write_file(root_ / "no" / "f", "x"));
}

TEST_F(PlatformFiles, AnInputFileIsARegularFileReadInPiecesAndAgain) {
  // With 4096-byte pieces this is 17 full reads and one of 368 bytes; a read of 0 marks the end.
  const std::string text(70000, 'q');
  ASSERT_TRUE(shell::write_file(root_ / "in", text));
  auto file = shell::InputFile::open_regular(root_ / "in");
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
    // Rewinding lets the second round read the whole file again from the start.
    ASSERT_TRUE(file->rewind());
  }
  // A folder and a missing file are refused, each with the system's text and number.
  for (const fs::path& p : {root_, root_ / "missing"}) {
    auto refused = shell::InputFile::open_regular(p);
    ASSERT_FALSE(refused) << p;
    // The refusal text carries the system's error number, formatted as " (os error ".
    EXPECT_NE(refused.error().find(" (os error "), std::string::npos) << refused.error();
  }
}

TEST_F(PlatformFiles, NewFilesAndFoldersNeverTakeWhatIsThere) {
  ASSERT_TRUE(shell::write_new_file(root_ / "new", bytes_of("one")));
  // A second write_new_file to a taken path fails, names the path in its error and leaves the
  // first contents in place.
  auto again = shell::write_new_file(root_ / "new", bytes_of("two"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find(" at path " + (root_ / "new").string()), std::string::npos) << again.error();
  EXPECT_EQ(shell::read_file(root_ / "new", 1 << 20), shell::Result<std::string>("one"));

  EXPECT_TRUE(shell::make_directory(root_ / "d"));
  // An existing folder counts as success; a file in the way or a missing parent does not.
  EXPECT_TRUE(shell::make_directory(root_ / "d"));  // a real folder already there
  EXPECT_FALSE(shell::make_directory(root_ / "new"));
  EXPECT_FALSE(shell::make_directory(root_ / "no" / "d"));

  std::set<fs::path> dirs;
  // Five calls give five distinct folders, each named with the given prefix.
  for (int i = 0; i < 5; ++i) {
    auto d = shell::make_private_dir(root_, "p-");
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(fs::is_directory(*d));
    EXPECT_EQ(d->filename().string().rfind("p-", 0), 0u);
    dirs.insert(*d);
  }
  EXPECT_EQ(dirs.size(), 5u);
}

TEST(Platform, TheProgramAndTheDataHomeAreFound) {
  auto self = shell::program_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(fs::is_regular_file(*self)) << *self;

  // The variable is saved so it can be restored, or removed again if it was unset.
  std::string saved;
  const bool had = std::getenv(kDataHome) != nullptr;
  if (had) saved = std::getenv(kDataHome);
  const fs::path chosen = fs::temp_directory_path() / "lumoria-data-home";
  set_env(kDataHome, chosen.string().c_str());
  EXPECT_EQ(shell::local_data_home(), shell::Result<fs::path>(chosen));
  // A relative value is ignored in favour of the system's folder; that lookup may fail, so only a
  // successful result is checked to be absolute.
  set_env(kDataHome, "relative/path");  // not absolute: the system's own folder
  auto fallback = shell::local_data_home();
  // The variable is restored before the fallback is checked, so a failed check still leaves the
  // environment as it was.
  set_env(kDataHome, had ? saved.c_str() : nullptr);
  if (fallback) {
    EXPECT_TRUE(fallback->is_absolute()) << *fallback;
  }
}

TEST(Platform, RandomBytesFillTheWholeSpan) {
  std::vector<std::uint8_t> a(64), b(64);
  shell::random_bytes(a);
  shell::random_bytes(b);
  // Two fills differ and the first is not all zeros, which shows the whole span was written.
  EXPECT_NE(a, b);
  EXPECT_NE(std::count(a.begin(), a.end(), 0), 64);
}

}  // namespace
