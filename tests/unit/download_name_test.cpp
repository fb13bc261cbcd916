// The names a download may take in the user's download folder: a server's suggestion
// reduced to a plain, visible file name of bounded length, and the first free numbered
// form of it.
#include <gtest/gtest.h>

#include <set>

#include "shell/download_name.hpp"

namespace {

using shell::claim_free_name;
using shell::download_file_name;
using shell::kDownloadNameMax;
using shell::numbered_file_name;

bool valid_utf8(std::string_view s) {
  // Enough for the test: every lead byte has its continuation bytes.
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(DownloadName, AServersNameBecomesAPlainVisibleFileName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.csv", "report.csv"},
      {"Résumé 2024.pdf", "Résumé 2024.pdf"},
      // Never a folder part, whichever separator the server wrote.
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\AppData\\evil.bat", "evil.bat"},
      {"a/b\x01" "c", "bc"},
      {"dir/", "download"},
      // Never hidden, never "." or "..".
      {".bashrc", "bashrc"},
      {"...", "download"},
      {"..", "download"},
      {" . .hidden ", "hidden"},
      // No controls, line breaks or direction overrides ("txt.exe" shown as "exe.txt").
      {"line\nbreak\r\t.txt", "linebreak.txt"},
      {"bell\x07\x7f\xc2\x85.txt", "bell.txt"},
      {"invoice\u202Etxt.exe", "invoicetxt.exe"},
      {"\u2066x\u2069\u200E\u200F\uFEFF.zip", "x.zip"},
      // Broken UTF-8 becomes visible, never passes on.
      {"bad\xff\xfe.bin", "bad__.bin"},
      {"over\xc0\xaflong", "over__long"},
      {"surrogate\xed\xa0\x80", "surrogate___"},
      {"cut\xe2\x82", "cut__"},
      // Nothing left.
      {"", "download"},
      {"\x01\x02", "download"},
      {"\u3000 \t", "download"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in));
    std::string name = download_file_name(in);
    EXPECT_EQ(name, out);
    EXPECT_TRUE(valid_utf8(name));
  }
}

TEST(DownloadName, ALongNameIsCutOnACharacterAndKeepsItsExtension) {
  struct Case {
    std::string in;
    std::string_view ending;  // what the cut name ends with
  };
  std::string euros;
  for (int i = 0; i < 150; ++i) euros += "\u20AC";  // 3 bytes each: 200 is inside one
  const Case cases[] = {
      {std::string(500, 'a') + ".pdf", ".pdf"},
      {euros + ".tar.gz", "\u20AC.tar.gz"},
      {euros, "\u20AC"},
      // A "extension" that is a sentence is no extension: the name is cut at the end.
      {"notes." + std::string(300, 'w'), "w"},
      {std::string(300, 'x') + ".pdf backup", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string name = download_file_name(c.in);
    EXPECT_LE(name.size(), kDownloadNameMax);
    EXPECT_GE(name.size(), kDownloadNameMax - 3);
    EXPECT_TRUE(valid_utf8(name));
    EXPECT_TRUE(name.ends_with(c.ending)) << name;
    EXPECT_TRUE(c.in.starts_with(name.substr(0, 100)));
  }
  // Exactly the bound is kept whole.
  std::string exact = std::string(kDownloadNameMax - 4, 'e') + ".txt";
  EXPECT_EQ(download_file_name(exact), exact);
}

TEST(DownloadName, NumbersGoBeforeTheExtension) {
  const std::tuple<std::string_view, unsigned, std::string_view> cases[] = {
      {"report.csv", 0, "report.csv"},
      {"report.csv", 1, "report (1).csv"},
      {"report.csv", 12, "report (12).csv"},
      {"logs.tar.gz", 2, "logs (2).tar.gz"},
      {"v1.2 notes.pdf", 1, "v1.2 notes (1).pdf"},
      {"download", 3, "download (3)"},
      {"Meeting 2.final draft", 1, "Meeting 2.final draft (1)"},
      {"trailing.", 1, "trailing. (1)"},
  };
  for (const auto& [name, n, out] : cases) EXPECT_EQ(numbered_file_name(name, n), out) << name << " " << n;
}

TEST(DownloadName, TheFirstFreeNameIsTakenAndAnErrorEndsTheSearch) {
  std::set<std::string> taken{"report.csv", "report (1).csv", "report (3).csv"};
  std::vector<std::string> offered;
  auto claim = [&](const std::string& name) -> shell::Result<bool> {
    offered.push_back(name);
    return taken.insert(name).second;
  };
  auto first = claim_free_name("report.csv", claim);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "report (2).csv");
  EXPECT_EQ(offered, (std::vector<std::string>{"report.csv", "report (1).csv", "report (2).csv"}));
  auto next = claim_free_name("report.csv", claim);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "report (4).csv");
  EXPECT_EQ(*claim_free_name("other.csv", claim), "other.csv");

  offered.clear();
  auto broken = claim_free_name("x.bin", [&](const std::string& name) -> shell::Result<bool> {
    offered.push_back(name);
    if (name == "x (1).bin") return shell::fail("disk full");
    return false;
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "disk full");
  EXPECT_EQ(offered.size(), 2u);

  // A folder full of numbered copies gives up instead of trying for ever.
  unsigned tries = 0;
  auto full = claim_free_name("y", [&](const std::string&) -> shell::Result<bool> {
    ++tries;
    return false;
  });
  EXPECT_FALSE(full);
  EXPECT_EQ(tries, shell::kDownloadNameTries);
}

}  // namespace
