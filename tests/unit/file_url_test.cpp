// A picked file's URL as a Windows path: the rules hold on every system, and the Windows
// build's picker uses them.
#include <gtest/gtest.h>

#include <string>

#include "lib/image_picker.hpp"

namespace {

TEST(WindowsFileUrl, DriveLetterAndUncPaths) {
  struct Case {
    const char* url;
    const char* path;  // nothing: "invalid_file_path"
  };
  const Case cases[] = {
      {"file:///C:/Users/ana/a%20b.png", "C:\\Users\\ana\\a b.png"},
      {"file:///c:/caf%C3%A9.png", "c:\\café.png"},
      {"file://localhost/D:/x.png", "D:\\x.png"},
      {"file:///C|/x.png", "C:\\x.png"},
      {"file:///C:", "C:\\"},
      {"file:///C:/", "C:\\"},
      {"file:///C:/x/../y.png", "C:\\y.png"},
      {"file://server/share/x.png", "\\\\server\\share\\x.png"},
      {"file://server/share/dir%20one/x.png", "\\\\server\\share\\dir one\\x.png"},
      // No drive, a drive that is not a letter, a segment that decodes to a separator or
      // a NUL, bytes that are not UTF-8, another scheme: no path.
      {"file:///Users/x.png", nullptr},
      {"file:///1:/x.png", nullptr},
      {"file:///CD:/x.png", nullptr},
      {"file:///C:/a%2Fb.png", nullptr},
      {"file:///C:/a%5C..%5Cb.png", nullptr},
      {"file:///C:/a%00.png", nullptr},
      {"file:///C:/%FF.png", nullptr},
      {"https://example.com/C:/x.png", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto path = lumoria::windows_file_url_to_path(c.url);
    if (c.path) {
      ASSERT_TRUE(path) << c.url;
      EXPECT_EQ(*path, c.path) << c.url;
    } else {
      EXPECT_EQ(path, shell::Result<std::string>(shell::fail("invalid_file_path"))) << c.url;
    }
  }
}

#ifdef _WIN32
TEST(WindowsFileUrl, ThePickerTakesTheWindowsPath) {
  auto path = lumoria::file_url_to_path("file:///C:/Users/ana/x.png");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->wstring(), L"C:\\Users\\ana\\x.png");
  auto unc = lumoria::file_url_to_path("file://server/share/x.png");
  ASSERT_TRUE(unc);
  EXPECT_EQ(unc->wstring(), L"\\\\server\\share\\x.png");
}
#endif

}  // namespace
