#include <gtest/gtest.h>

#include "shell/text.hpp"

namespace {

using shell::trim_unicode_white_space;

TEST(Text, TrimOnlyTouchesTheEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xE3\x80\x80 a b\xC2\xA0", "a b"},
      {"a\xE3\x80\x80z", "a\xE3\x80\x80z"},
      {"\t\n\v\f\r \u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", ""},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"\u180Ex\u2060", "\u180Ex\u2060"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_white_space(in), out) << in;
}

TEST(Text, TrimLeavesBrokenUtf8Alone) {
  // Only whole, well-formed white-space characters go: stray continuation bytes, a cut
  // lead byte and overlong forms of a space stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x85 a \xA0", "\x85 a \xA0"},
      {"\xC2\xA0x\xC2\x85", "x"},
      {std::string_view("\xA0 x \xC2", 5), std::string_view("\xA0 x \xC2", 5)},
      {"\xC0\xA0k\xE0\x80\xA0", "\xC0\xA0k\xE0\x80\xA0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_white_space(in), out) << in;
}

}  // namespace
