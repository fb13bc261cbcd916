/*
 * Parses version strings of the form MAJOR.MINOR.PATCH with optional "-pre" and "+build" parts,
 * prints them back, and orders them. SemVer::parse drives a small cursor-based Parser through the
 * three numbers and then the two identifier lists, stopping at the first problem with a message
 * that names the part and quotes the offending character. The identifier lists are stored as
 * written, so to_string reproduces the parsed text. Ordering compares the numbers, then the
 * pre-release identifiers, then the build metadata, with each list split at its dots.
 */
#include "shell/semver.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

// Quotes the character at the front of `rest` for an error text; a multi-byte UTF-8
// sequence is shown whole, control bytes as escapes.
std::string quoted_char(std::string_view rest) {
  auto b = static_cast<unsigned char>(rest.front());
  if (b >= 0x20 && b < 0x7F) return std::string("'") + rest.front() + "'";
  if (b < 0x80) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", b);
    return buf;
  }
  // A lead byte sets how many bytes to show (0xC3 gives two, 0xE2 three, 0xF0 four); a stray
  // continuation byte is shown alone, and the count is cut to what remains.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  len = std::min(len, rest.size());
  return "'" + std::string(rest.substr(0, len)) + "'";
}

// Holds the text and a cursor; each method advances the cursor past what it accepts, so calls must
// follow the order of the parts in the string.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::uint64_t> number(const char* what) {
    if (at_end()) return fail(std::string("unexpected end of input while parsing ") + what);
    if (!is_digit(s_[i_])) return fail("unexpected character " + quoted_char(s_.substr(i_)) + " while parsing " + what);
    // "0" alone is accepted, but "01" is refused before any digit is consumed.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))
      return fail(std::string("invalid leading zero in ") + what);
    std::uint64_t value = 0;
    for (; !at_end() && is_digit(s_[i_]); ++i_) {
      auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      // Checks before multiplying that value * 10 + d stays within 64 bits: at 1844674407370955161
      // the digit 5 still fits (18446744073709551615) but 6 fails.
      if (value > (UINT64_MAX - d) / 10) return fail(std::string("value of ") + what + " exceeds the largest 64-bit number");
      value = value * 10 + d;
    }
    return value;
  }

  // Reads the dot-separated identifiers up to `stop` (or the end).
  Result<std::string> identifiers(const char* what, bool numeric_leading_zero_allowed, char stop) {
    std::size_t start = i_;
    for (;;) {
      std::size_t id_start = i_;
      while (!at_end() && is_ident_char(s_[i_])) ++i_;
      std::string_view id = s_.substr(id_start, i_ - id_start);
      // An empty identifier comes from two dots in a row, a dot right before the stop character,
      // or input ending right after a separator: "1.0.0-" and "1.0.0-a..b" both fail this way. A
      // character outside the identifier set is reported as such instead.
      if (id.empty()) {
        if (!at_end() && s_[i_] != '.' && s_[i_] != stop)
          return fail("unexpected character " + quoted_char(s_.substr(i_)) + " while parsing " + what);
        return fail(std::string("empty identifier segment in ") + what);
      }
      // Only pre-release numbers may not start with zero: "1.0.0-01" fails, while "1.0.0+01" is
      // accepted.
      if (!numeric_leading_zero_allowed && is_numeric(id) && id.size() > 1 && id[0] == '0')
        return fail(std::string("invalid leading zero in ") + what);
      if (at_end() || s_[i_] == stop) break;
      if (s_[i_] != '.') return fail("unexpected character " + quoted_char(s_.substr(i_)) + " while parsing " + what);
      ++i_;
    }
    // The returned text keeps its dots but not the leading '-' or '+'.
    return std::string(s_.substr(start, i_ - start));
  }

  Status expect_dot(const char* after) {
    if (at_end()) return fail(std::string("unexpected end of input while parsing ") + after);
    if (s_[i_] != '.') return fail("unexpected character " + quoted_char(s_.substr(i_)) + " after " + after);
    ++i_;
    return ok();
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  std::string_view rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// An empty string gives no identifiers rather than one empty one, so a missing part compares as an
// empty list; "a.1" gives "a" and "1".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Numeric strings by value: shorter (after leading zeros) is smaller, then digit by digit.
std::strong_ordering numeric_value_order(std::string_view a, std::string_view b) {
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return a.compare(b) <=> 0;
}

std::strong_ordering bytes_order(std::string_view a, std::string_view b) {
  // std::string_view compares as char_traits<char>, which compares as unsigned char.
  return a.compare(b) <=> 0;
}

// Pairwise rules: numbers by value, a number below any text identifier, text by bytes. When one
// list is a prefix of the other, the longer ranks higher: "alpha" < "alpha.1".
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  auto xs = split_dots(a), ys = split_dots(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = is_numeric(xs[i]), yn = is_numeric(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) c = numeric_value_order(xs[i], ys[i]);
    else if (xn != yn) c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = bytes_order(xs[i], ys[i]);
    if (c != 0) return c;
  }
  return xs.size() <=> ys.size();
}

std::string_view strip_zeros(std::string_view s) {
  auto nz = s.find_first_not_of('0');
  // All zeros become empty, so "0" and "000" both strip to an empty value and tie by value.
  return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
}

// Like compare_pre, except that build numbers may carry leading zeros and are compared after
// stripping them: "7" < "007" < "8".
std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  auto xs = split_dots(a), ys = split_dots(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = is_numeric(xs[i]), yn = is_numeric(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = numeric_value_order(strip_zeros(xs[i]), strip_zeros(ys[i]));
      // Equal values: the spelling with more leading zeros is greater.
      if (c == 0) c = xs[i].size() <=> ys[i].size();
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = bytes_order(xs[i], ys[i]);
    }
    if (c != 0) return c;
  }
  return xs.size() <=> ys.size();
}

}  // namespace

// Empty input gets its own message; otherwise each of the first two numbers must be followed by a
// dot.
Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  Parser p(text);
  SemVer v;
  auto major = p.number("major version number");
  if (!major) return fail(major.error());
  if (auto s = p.expect_dot("major version number"); !s) return fail(s.error());
  auto minor = p.number("minor version number");
  if (!minor) return fail(minor.error());
  if (auto s = p.expect_dot("minor version number"); !s) return fail(s.error());
  auto patch = p.number("patch version number");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  if (!p.at_end() && p.peek() == '-') {
    p.skip();
    auto pre = p.identifiers("pre-release identifier", false, '+');
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
  }
  if (!p.at_end() && p.peek() == '+') {
    p.skip();
    auto build = p.identifiers("build metadata", true, '\0');
    if (!build) return fail(build.error());
    v.build = std::move(*build);
  }
  if (!p.at_end()) {
    // Names the last part read: "1.2.3x" fails with unexpected character 'x' after patch version
    // number.
    const char* after = !v.build.empty() ? "build metadata" : !v.pre.empty() ? "pre-release identifier" : "patch version number";
    return fail("unexpected character " + quoted_char(p.rest()) + " after " + after);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// A version without a pre-release ranks above the same numbers with one: 1.0.0-rc.1 < 1.0.0. Build
// metadata takes part too, with a missing build ranking below: 1.0.0 < 1.0.0+b. For parsed
// versions two compare equal only when their text is identical, as strong_ordering requires.
std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre.empty() != other.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_pre(pre, other.pre); c != 0) return c;
  if (build.empty() != other.build.empty()) return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_build(build, other.build);
}

}  // namespace shell
