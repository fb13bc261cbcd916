#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "shell/url.hpp"

namespace {

using shell::Url;

// Absolute parses: href and the components a caller reads.
struct Absolute {
  const char* input;
  const char* href;
  const char* scheme;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

void PrintTo(const Absolute& c, std::ostream* os) { *os << c.input; }

class UrlAbsolute : public ::testing::TestWithParam<Absolute> {};

TEST_P(UrlAbsolute, Components) {
  const auto& c = GetParam();
  auto u = Url::parse(c.input);
  ASSERT_TRUE(u) << c.input << ": " << u.error();
  EXPECT_EQ(u->href(), c.href);
  EXPECT_EQ(u->scheme(), c.scheme);
  EXPECT_EQ(u->host(), c.host);
  EXPECT_EQ(u->port(), c.port);
  EXPECT_EQ(u->path(), c.path);
  EXPECT_EQ(u->query(), c.query);
  EXPECT_EQ(u->fragment(), c.fragment);
  // The serialization parses back to itself.
  auto again = Url::parse(u->href());
  ASSERT_TRUE(again) << u->href();
  EXPECT_EQ(again->href(), u->href());
}

const std::optional<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    UrlTable, UrlAbsolute,
    ::testing::Values(
        // Our own scheme, non-special.
        Absolute{"lumoria://localhost/fr/rooms?tab=2#top", "lumoria://localhost/fr/rooms?tab=2#top", "lumoria",
                 "localhost", std::nullopt, "/fr/rooms", "tab=2", "top"},
        Absolute{"LUMORIA://localhost/x", "lumoria://localhost/x", "lumoria", "localhost", std::nullopt, "/x", kNone,
                 kNone},
        Absolute{"lumoria://localhost", "lumoria://localhost", "lumoria", "localhost", std::nullopt, "", kNone, kNone},
        Absolute{"lumoria://localhost/p?", "lumoria://localhost/p?", "lumoria", "localhost", std::nullopt, "/p", "",
                 kNone},
        Absolute{"lumoria://localhost/p#", "lumoria://localhost/p#", "lumoria", "localhost", std::nullopt, "/p", kNone,
                 ""},
        // Non-special hosts keep their case; dot segments still go.
        Absolute{"lumoria-shell://LocalHost/a/./b/../c", "lumoria-shell://LocalHost/a/c", "lumoria-shell",
                 "LocalHost", std::nullopt, "/a/c", kNone, kNone},
        Absolute{"lumoria:rooms", "lumoria:rooms", "lumoria", "", std::nullopt, "rooms", kNone, kNone},
        Absolute{"mailto:a@b.c", "mailto:a@b.c", "mailto", "", std::nullopt, "a@b.c", kNone, kNone},
        Absolute{"tel:+1-555 0100", "tel:+1-555 0100", "tel", "", std::nullopt, "+1-555 0100", kNone, kNone},
        Absolute{"data:text/plain,a b?c d#e f", "data:text/plain,a b?c%20d#e%20f", "data", "", std::nullopt,
                 "text/plain,a b", "c%20d", "e%20f"},
        Absolute{"about:blank", "about:blank", "about", "", std::nullopt, "blank", kNone, kNone},
        Absolute{"javascript:alert(1)", "javascript:alert(1)", "javascript", "", std::nullopt, "alert(1)", kNone,
                 kNone},
        // Opaque paths encode only controls and non-ASCII.
        Absolute{"lumoria:caf\xC3\xA9<x>", "lumoria:caf%C3%A9<x>", "lumoria", "", std::nullopt, "caf%C3%A9<x>", kNone,
                 kNone},
        // Special schemes: case, default ports, empty path, dot segments, backslashes.
        Absolute{"HTTPS://Example.COM", "https://example.com/", "https", "example.com", std::nullopt, "/", kNone,
                 kNone},
        Absolute{"http://example.com:80/a", "http://example.com/a", "http", "example.com", std::nullopt, "/a", kNone,
                 kNone},
        Absolute{"https://example.com:443", "https://example.com/", "https", "example.com", std::nullopt, "/", kNone,
                 kNone},
        Absolute{"ws://h:80/", "ws://h/", "ws", "h", std::nullopt, "/", kNone, kNone},
        Absolute{"wss://h:443/", "wss://h/", "wss", "h", std::nullopt, "/", kNone, kNone},
        Absolute{"ftp://h:21/", "ftp://h/", "ftp", "h", std::nullopt, "/", kNone, kNone},
        Absolute{"https://example.com:80/", "https://example.com:80/", "https", "example.com", 80, "/", kNone, kNone},
        Absolute{"http://h:0008080", "http://h:8080/", "http", "h", 8080, "/", kNone, kNone},
        Absolute{"http://h:/x", "http://h/x", "http", "h", std::nullopt, "/x", kNone, kNone},
        Absolute{"http://example.com/a/./b/../../c/", "http://example.com/c/", "http", "example.com", std::nullopt,
                 "/c/", kNone, kNone},
        Absolute{"http://example.com/a/%2e/b/%2E%2e/c", "http://example.com/a/c", "http", "example.com", std::nullopt,
                 "/a/c", kNone, kNone},
        Absolute{"http://example.com/../../x", "http://example.com/x", "http", "example.com", std::nullopt, "/x",
                 kNone, kNone},
        Absolute{"http://example.com/a/..", "http://example.com/", "http", "example.com", std::nullopt, "/", kNone,
                 kNone},
        Absolute{"http:\\\\example.com\\a\\b", "http://example.com/a/b", "http", "example.com", std::nullopt, "/a/b",
                 kNone, kNone},
        Absolute{"https:example.com/x", "https://example.com/x", "https", "example.com", std::nullopt, "/x", kNone,
                 kNone},
        Absolute{"http:///example.com/", "http://example.com/", "http", "example.com", std::nullopt, "/", kNone,
                 kNone},
        // Percent-encoding per component; existing escapes kept.
        Absolute{"http://h/a b/caf\xC3\xA9/{x}^`", "http://h/a%20b/caf%C3%A9/%7Bx%7D%5E%60", "http", "h",
                 std::nullopt, "/a%20b/caf%C3%A9/%7Bx%7D%5E%60", kNone, kNone},
        Absolute{"http://h/%7e%zz", "http://h/%7e%zz", "http", "h", std::nullopt, "/%7e%zz", kNone, kNone},
        Absolute{"http://h/?a b'c{}\"#f g`", "http://h/?a%20b%27c{}%22#f%20g%60", "http", "h", std::nullopt, "/",
                 "a%20b%27c{}%22", "f%20g%60"},
        Absolute{"lumoria://h/?a'b", "lumoria://h/?a'b", "lumoria", "h", std::nullopt, "/", "a'b", kNone},
        Absolute{"http://h/#a#b", "http://h/#a#b", "http", "h", std::nullopt, "/", kNone, "a#b"},
        // Hosts: IPv4 normalisation, IPv6 compression, percent-decoding.
        Absolute{"http://0x7F.1/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/", kNone, kNone},
        Absolute{"http://192.168.257/", "http://192.168.1.1/", "http", "192.168.1.1", std::nullopt, "/", kNone,
                 kNone},
        Absolute{"http://3232235521/", "http://192.168.0.1/", "http", "192.168.0.1", std::nullopt, "/", kNone, kNone},
        Absolute{"http://0300.0250.0.1./", "http://192.168.0.1/", "http", "192.168.0.1", std::nullopt, "/", kNone,
                 kNone},
        Absolute{"http://[::1]:8080/", "http://[::1]:8080/", "http", "[::1]", 8080, "/", kNone, kNone},
        Absolute{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http", "[2001:db8::1:0:0:1]",
                 std::nullopt, "/", kNone, kNone},
        Absolute{"http://[0:0:0:0:0:ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "http", "[::ffff:c0a8:1]",
                 std::nullopt, "/", kNone, kNone},
        Absolute{"http://[1:0::]/", "http://[1::]/", "http", "[1::]", std::nullopt, "/", kNone, kNone},
        Absolute{"http://ex%41mple.com/", "http://example.com/", "http", "example.com", std::nullopt, "/", kNone,
                 kNone},
        Absolute{"lumoria://[::1]/", "lumoria://[::1]/", "lumoria", "[::1]", std::nullopt, "/", kNone, kNone},
        // Userinfo.
        Absolute{"https://user:pa%20ss@h/", "https://user:pa%20ss@h/", "https", "h", std::nullopt, "/", kNone,
                 kNone},
        Absolute{"https://a b:c:d@h/", "https://a%20b:c%3Ad@h/", "https", "h", std::nullopt, "/", kNone, kNone},
        Absolute{"https://a@b@h/", "https://a%40b@h/", "https", "h", std::nullopt, "/", kNone, kNone},
        Absolute{"https://:@h/", "https://h/", "https", "h", std::nullopt, "/", kNone, kNone},
        // Trimming and tab/newline removal.
        Absolute{" \t\x01https://h/a\n\tb\r \x1F", "https://h/ab", "https", "h", std::nullopt, "/ab", kNone, kNone},
        // file URLs.
        Absolute{"file:///home/u/a.txt", "file:///home/u/a.txt", "file", "", std::nullopt, "/home/u/a.txt", kNone,
                 kNone},
        Absolute{"file://localhost/etc", "file:///etc", "file", "", std::nullopt, "/etc", kNone, kNone},
        Absolute{"file://Server/share", "file://server/share", "file", "server", std::nullopt, "/share", kNone,
                 kNone},
        Absolute{"file:c:\\x\\..\\y", "file:///c:/y", "file", "", std::nullopt, "/c:/y", kNone, kNone},
        Absolute{"file:///C|/a/../../b", "file:///C:/b", "file", "", std::nullopt, "/C:/b", kNone, kNone},
        // A non-special path starting with an empty segment gets "/." so it stays a path.
        Absolute{"web+x:/.//p", "web+x:/.//p", "web+x", "", std::nullopt, "//p", kNone, kNone}));

TEST(UrlAbsolute, UserinfoAndHostFlags) {
  auto u = Url::parse("https://user:pass@Example.com:8443/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username(), "user");
  EXPECT_EQ(u->password(), "pass");
  EXPECT_TRUE(u->has_host());
  EXPECT_EQ(u->port_or_default(), 8443);

  auto opaque = Url::parse("lumoria:rooms");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_EQ(opaque->port_or_default(), 0);

  auto empty_host = Url::parse("lumoria:///x");
  ASSERT_TRUE(empty_host);
  EXPECT_TRUE(empty_host->has_host());
  EXPECT_EQ(empty_host->host(), "");
  EXPECT_EQ(empty_host->href(), "lumoria:///x");

  auto file = Url::parse("file:///x");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->has_host());
  EXPECT_TRUE(file->is_special());
}

TEST(UrlAbsolute, PortOrDefaultAndOrigin) {
  struct Case {
    const char* input;
    std::uint16_t port;
    const char* origin;
  };
  for (const Case& c : {
           Case{"https://Example.com/a?b#c", 443, "https://example.com"},
           Case{"http://example.com:8080/", 8080, "http://example.com:8080"},
           Case{"http://u:p@h/", 80, "http://h"},
           Case{"ws://h/", 80, "ws://h"},
           Case{"wss://h:9/", 9, "wss://h:9"},
           Case{"ftp://h/", 21, "ftp://h"},
           Case{"http://[::1]:81/", 81, "http://[::1]:81"},
           Case{"file:///x", 0, "null"},
           Case{"lumoria://localhost/x", 0, "null"},
           Case{"lumoria://localhost:8/x", 8, "null"},
           Case{"data:text/plain,x", 0, "null"},
           Case{"about:blank", 0, "null"},
       }) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->port_or_default(), c.port) << c.input;
    EXPECT_EQ(u->origin(), c.origin) << c.input;
  }
}

TEST(UrlErrors, RejectedInputs) {
  struct Case {
    const char* input;
    const char* error;
  };
  for (const Case& c : {
           Case{"", "relative URL without a base"},
           Case{"rooms", "relative URL without a base"},
           Case{"/fr/rooms", "relative URL without a base"},
           Case{"1http://h/", "relative URL without a base"},
           Case{"http://exa mple.com", "invalid domain character"},
           Case{"http://exa%20mple.com", "invalid domain character"},
           Case{"http://a<b/", "invalid domain character"},
           Case{"http://a%25b/", "invalid domain character"},
           Case{"http://h:65536/", "invalid port number"},
           Case{"http://h:99999999999999999999/", "invalid port number"},
           Case{"http://h:8a/", "invalid port number"},
           Case{"http://h:-1/", "invalid port number"},
           Case{"lumoria://h:70000/", "invalid port number"},
           Case{"http://", "empty host"},
           Case{"http:///", "empty host"},
           Case{"http://:80/", "empty host"},
           Case{"http://user@/x", "empty host"},
           Case{"http://[::1/", "invalid IPv6 address"},
           Case{"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
           Case{"http://[1::2::3]/", "invalid IPv6 address"},
           Case{"http://[::1.2.3]/", "invalid IPv6 address"},
           Case{"http://[g::]/", "invalid IPv6 address"},
           Case{"http://1.2.3.256/", "invalid IPv4 address"},
           Case{"http://192.168.0.257/", "invalid IPv4 address"},
           Case{"http://256.1.1/", "invalid IPv4 address"},
           Case{"http://1.2.3.4.5/", "invalid IPv4 address"},
           Case{"http://0x100000000/", "invalid IPv4 address"},
           Case{"http://foo.09/", "invalid IPv4 address"},
           Case{"http://caf\xC3\xA9.fr/", "invalid international domain name"},
           Case{"http://caf%C3%A9.fr/", "invalid international domain name"},
           Case{"lumoria://a b/", "invalid host character"},
           Case{"lumoria://a<b/", "invalid host character"},
       }) {
    auto u = Url::parse(c.input);
    ASSERT_FALSE(u) << c.input << " parsed as " << u->href();
    EXPECT_EQ(u.error(), c.error) << c.input;
  }
}

// Relative references against a base, after the standard's own examples.
TEST(UrlRelative, ResolvesAgainstBase) {
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* input;
    const char* href;
  };
  for (const Case& c : {
           Case{"g:h", "g:h"},
           Case{"g", "http://a/b/c/g"},
           Case{"./g", "http://a/b/c/g"},
           Case{"g/", "http://a/b/c/g/"},
           Case{"/g", "http://a/g"},
           Case{"//g", "http://g/"},
           Case{"?y", "http://a/b/c/d;p?y"},
           Case{"g?y", "http://a/b/c/g?y"},
           Case{"#s", "http://a/b/c/d;p?q#s"},
           Case{"g#s", "http://a/b/c/g#s"},
           Case{";x", "http://a/b/c/;x"},
           Case{"", "http://a/b/c/d;p?q"},
           Case{".", "http://a/b/c/"},
           Case{"./", "http://a/b/c/"},
           Case{"..", "http://a/b/"},
           Case{"../g", "http://a/b/g"},
           Case{"../..", "http://a/"},
           Case{"../../g", "http://a/g"},
           Case{"../../../g", "http://a/g"},
           Case{"/./g", "http://a/g"},
           Case{"/../g", "http://a/g"},
           Case{"g.", "http://a/b/c/g."},
           Case{"..g", "http://a/b/c/..g"},
           Case{"g/../h", "http://a/b/c/h"},
           Case{"g;x=1/../y", "http://a/b/c/y"},
           Case{"\\g", "http://a/g"},
           Case{"http:g", "http://a/b/c/g"},
           Case{"https:g", "https://g/"},
           Case{"  g  ", "http://a/b/c/g"},
       }) {
    auto u = Url::parse(c.input, &*base);
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

TEST(UrlRelative, OwnSchemeAndOpaqueBases) {
  auto page = Url::parse("lumoria://localhost/fr/rooms?tab=2#top");
  ASSERT_TRUE(page);
  struct Case {
    const char* base;
    const char* input;
    std::optional<std::string> href;  // nullopt: must fail
  };
  for (const Case& c : {
           Case{"lumoria://localhost/fr/rooms?tab=2#top", "settings", "lumoria://localhost/fr/settings"},
           Case{"lumoria://localhost/fr/rooms?tab=2#top", "/en/", "lumoria://localhost/en/"},
           Case{"lumoria://localhost/fr/rooms?tab=2#top", "../x", "lumoria://localhost/x"},
           Case{"lumoria://localhost/fr/rooms?tab=2#top", "?tab=3", "lumoria://localhost/fr/rooms?tab=3"},
           Case{"lumoria://localhost/fr/rooms?tab=2#top", "#end", "lumoria://localhost/fr/rooms?tab=2#end"},
           Case{"lumoria://localhost/fr/rooms?tab=2#top", "//other/p", "lumoria://other/p"},
           Case{"lumoria://localhost/fr/rooms?tab=2#top", "https://lumoria.app/a", "https://lumoria.app/a"},
           // A special URL with another scheme than the base's needs its own authority.
           Case{"lumoria://localhost/fr/rooms", "http:x", "http://x/"},
           Case{"lumoria://localhost", "x", "lumoria://localhost/x"},
           Case{"mailto:a@b.c", "#frag", "mailto:a@b.c#frag"},
           Case{"mailto:a@b.c", "other", std::nullopt},
           Case{"file:///home/u/a.txt", "b.txt", "file:///home/u/b.txt"},
           Case{"file:///C:/dir/a", "/x", "file:///C:/x"},
           Case{"file:///C:/dir/a", "../../..", "file:///C:/"},
       }) {
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base) << c.base;
    auto u = Url::parse(c.input, &*base);
    if (!c.href) {
      ASSERT_FALSE(u) << c.input;
      EXPECT_EQ(u.error(), "relative URL without a base");
      continue;
    }
    ASSERT_TRUE(u) << c.base << " + " << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), *c.href) << c.base << " + " << c.input;
  }
}

TEST(UrlAbsolute, EqualityIsBySerialization) {
  EXPECT_EQ(*Url::parse("HTTP://H:80/a/../b"), *Url::parse("http://h/b"));
  EXPECT_FALSE(*Url::parse("lumoria://localhost/p?") == *Url::parse("lumoria://localhost/p"));
}

}  // namespace
