/*
 * Checks SemVer::parse, its to_string and its ordering. The parse tests compare each field and
 * require to_string to give back the exact input text. The rejection tests pin the exact error
 * message for each bad input. The ordering tests pass chains to expect_increasing, which compares
 * every pair of a chain with <=> and ==, so each chain must list its versions lowest first. Build
 * metadata takes part in the ordering here, but only after the pre-release has been compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/semver.hpp"

namespace {

using shell::SemVer;

// The largest case sits at UINT64_MAX on both major and patch, so the digit-to-value conversion
// must accept the exact 64-bit limit.
TEST(SemVerParse, AcceptsValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  for (const Case& c : {
           Case{"0.1.0", 0, 1, 0, "", ""},
           Case{"0.0.0", 0, 0, 0, "", ""},
           Case{"1.2.3", 1, 2, 3, "", ""},
           Case{"10.20.30", 10, 20, 30, "", ""},
           Case{"18446744073709551615.0.18446744073709551615", UINT64_MAX, 0, UINT64_MAX, "", ""},
           Case{"1.0.0-alpha", 1, 0, 0, "alpha", ""},
           Case{"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
           Case{"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
           Case{"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
           Case{"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
           Case{"1.0.0-0A.01a", 1, 0, 0, "0A.01a", ""},  // leading zero fine when not numeric
           Case{"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
           Case{"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
           Case{"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
           Case{"1.0.0+001.0", 1, 0, 0, "", "001.0"},  // leading zeros allowed in build
           Case{"1.0.0-rc.1+build.1", 1, 0, 0, "rc.1", "build.1"},
       }) {
    auto v = SemVer::parse(c.text);
    // The streamed message is built only when the check fails, so v.error() is read only when
    // parse returned no value.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // The round trip must match byte for byte, so pre and build are stored as written: "0A.01a"
    // and "001.0" keep their zeros.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// The messages tell "while parsing" (a digit was needed but another character came) from "after"
// (a complete number was followed by the wrong separator). For example, in "1,2.3" the major 1 is
// complete and ',' is not '.', so the error reads "after major version number". A newline is shown
// as an escape, and a two-byte character is shown whole.
TEST(SemVerParse, RejectsInvalidVersions) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"", "empty string, expected a semantic version"},
           Case{"x.2.3", "unexpected character 'x' while parsing major version number"},
           Case{"v1.2.3", "unexpected character 'v' while parsing major version number"},
           Case{" 1.2.3", "unexpected character ' ' while parsing major version number"},
           Case{"1", "unexpected end of input while parsing major version number"},
           Case{"1.2", "unexpected end of input while parsing minor version number"},
           Case{"1.2.", "unexpected end of input while parsing patch version number"},
           Case{"1..3", "unexpected character '.' while parsing minor version number"},
           Case{"1,2.3", "unexpected character ',' after major version number"},
           Case{"1.2.3.4", "unexpected character '.' after patch version number"},
           Case{"1.2.3 ", "unexpected character ' ' after patch version number"},
           Case{"1.2.3\n", "unexpected character '\\u{a}' after patch version number"},
           Case{"01.2.3", "invalid leading zero in major version number"},
           Case{"1.02.3", "invalid leading zero in minor version number"},
           Case{"1.2.00", "invalid leading zero in patch version number"},
           Case{"18446744073709551616.0.0", "value of major version number exceeds the largest 64-bit number"},
           Case{"1.2.99999999999999999999", "value of patch version number exceeds the largest 64-bit number"},
           Case{"1.2.3-", "empty identifier segment in pre-release identifier"},
           Case{"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
           Case{"1.2.3-a.", "empty identifier segment in pre-release identifier"},
           Case{"1.2.3-+b", "empty identifier segment in pre-release identifier"},
           Case{"1.2.3-01", "invalid leading zero in pre-release identifier"},
           Case{"1.2.3-a.00", "invalid leading zero in pre-release identifier"},
           Case{"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier"},
           Case{"1.2.3-\xC3\xA9", "unexpected character '\xC3\xA9' while parsing pre-release identifier"},
           Case{"1.2.3+", "empty identifier segment in build metadata"},
           Case{"1.2.3+a..b", "empty identifier segment in build metadata"},
           Case{"1.2.3+a+b", "unexpected character '+' while parsing build metadata"},
           Case{"1.2.3+a b", "unexpected character ' ' while parsing build metadata"},
       }) {
    auto v = SemVer::parse(c.text);
    // The message reaches v->to_string() only when the check fails, which is exactly when v holds
    // a parsed version.
    ASSERT_FALSE(v) << c.text << " parsed as " << v->to_string();
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

// Records a failure but still returns a default SemVer, so one bad entry does not stop the rest of
// a chain from being compared.
SemVer v(const char* text) {
  auto r = SemVer::parse(text);
  EXPECT_TRUE(r) << text << ": " << r.error();
  return r ? *r : SemVer{};
}

// Each chain is strictly increasing; every pair is checked both ways.
void expect_increasing(const std::vector<const char*>& chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      auto a = v(chain[i]), b = v(chain[j]);
      // The chain index is the expected order: for i=0 and j=1 the pair must compare less, and for
      // i=j it must compare equal.
      auto expected = i <=> j;
      EXPECT_TRUE((a <=> b) == expected) << chain[i] << " vs " << chain[j];
      // Equality may hold only on the diagonal, so no two entries of a chain may compare equal to
      // each other.
      EXPECT_EQ(a == b, i == j) << chain[i] << " vs " << chain[j];
    }
  }
}

// Components compare by value, not as text: 0.0.2 sorts below 0.0.10, and 0.9.9 sorts below
// 0.10.0.
TEST(SemVerOrder, CoreNumbersNumerically) {
  expect_increasing({"0.0.0", "0.0.1", "0.0.2", "0.0.10", "0.1.0", "0.9.9", "0.10.0", "1.0.0", "2.0.0", "10.0.0",
                     "18446744073709551615.0.0"});
}

// Every pre-release sorts below the plain release. Within a pre-release, "alpha" < "alpha.1"
// because more fields win when the shared prefix is equal, and "beta.2" < "beta.11" because
// numeric fields compare by value.
TEST(SemVerOrder, PreReleasePrecedenceChain) {
  expect_increasing({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                     "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
}

TEST(SemVerOrder, PreReleaseIdentifierRules) {
  // Numeric by value even past 64 bits, numeric below alphanumeric, ASCII byte order.
  expect_increasing({"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000",
                     "1.0.0-0a", "1.0.0-A", "1.0.0-Z", "1.0.0-a", "1.0.0-a.0", "1.0.0-a.0.0", "1.0.0-a-"});
  // A pre-release sorts below its own release.
  EXPECT_LT(v("0.1.0-beta.2"), v("0.1.0"));
  // The core numbers decide before any pre-release is looked at.
  EXPECT_LT(v("1.0.0-rc.1"), v("1.0.1-alpha"));
}

TEST(SemVerOrder, BuildMetadataTakesPart) {
  // No metadata sorts below any metadata. Numeric fields of equal value are ordered by how many
  // leading zeros they have ("1" < "01" < "001"). Numeric fields still sort below alphanumeric
  // ones ("100…" < "A").
  expect_increasing({"0.1.0", "0.1.0+0", "0.1.0+00", "0.1.0+1", "0.1.0+01", "0.1.0+001", "0.1.0+2", "0.1.0+10",
                     "0.1.0+010", "0.1.0+99999999999999999999", "0.1.0+100000000000000000000", "0.1.0+A",
                     "0.1.0+a", "0.1.0+a.1", "0.1.0+a.1.x", "0.1.0+b"});
  // Pre-release decides before build metadata.
  expect_increasing({"1.0.0-alpha+zzz", "1.0.0-beta", "1.0.0-beta+1", "1.0.0", "1.0.0+0"});
  // Metadata alone makes a version greater than the same version without it.
  EXPECT_GT(v("0.1.0+1"), v("0.1.0"));
  // Metadata never outweighs a higher patch number.
  EXPECT_LT(v("0.1.0+999"), v("0.1.1"));
}

}  // namespace
