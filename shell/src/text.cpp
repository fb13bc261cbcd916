/*
 * Holds the text helpers: trimming Unicode white space from both ends of UTF-8 text, strict
 * unsigned decimal parsing with an overflow check, and escaping bytes for a JSON string literal.
 */
#include "shell/text.hpp"

#include <array>

namespace shell {

namespace {

// Every White_Space character, UTF-8 encoded. Each starts with an ASCII or lead byte,
// so matching the encoded form at either end never splits another character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::size_t white_prefix(std::string_view s) {
  for (auto w : kWhiteSpace)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t white_suffix(std::string_view s) {
  for (auto w : kWhiteSpace)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (std::size_t n = white_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> parse_ascii_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses when n*10+digit would pass UINT64_MAX. For "18446744073709551616",
    // n=1844674407370955161 exceeds (UINT64_MAX-6)/10=1844674407370955160 at the last digit.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> parse_length_value(std::string_view text) {
  // One leading '+' is accepted; "-1", " 5" and "" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_ascii_digits(text);
}

namespace {
bool needs_json_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // run marks the first byte not yet copied, so unescaped stretches are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!needs_json_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace shell
