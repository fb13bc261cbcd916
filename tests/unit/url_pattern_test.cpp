// URL patterns (constructor strings, component syntax, matching), label globs and URL
// scopes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/url_pattern.hpp"
#include "shell/acl.hpp"

namespace {

using shell::Json;
namespace up = shell::urlpattern;

TEST(UrlPattern, ConstructorStringSplitsIntoComponents) {
  struct Case {
    const char* text;
    // protocol, username, password, hostname, port, pathname, search, hash; "-" absent
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"https://lumoria.app", {"https", "-", "-", "lumoria.app", "", "-", "-", "-"}},
      {"https://*.lumoria.app", {"https", "-", "-", "*.lumoria.app", "", "-", "-", "-"}},
      {"http://localhost:3000", {"http", "-", "-", "localhost", "3000", "-", "-", "-"}},
      {"https://h/p?q#f", {"https", "-", "-", "h", "", "/p", "q", "f"}},
      {"https://h#f", {"https", "-", "-", "h", "", "/", "", "f"}},
      {"https://u\\:p@h", {"https", "u", "p", "h", "", "-", "-", "-"}},  // an escaped ':' still splits
      {"https://u@h:1/", {"https", "u", "-", "h", "1", "/", "-", "-"}},
      {"https://h/a/*?", {"https", "-", "-", "h", "", "/a/*?", "-", "-"}},  // a modifier, not a search
      {"mailto:*", {"mailto", "-", "-", "", "", "*", "-", "-"}},
      {"data\\:text/*", {"data", "-", "-", "", "", "text/*", "-", "-"}},
      {"data:text/*", {"-", "-", "-", "-", "-", "data:text/*", "-", "-"}},  // ":text" is a named group
      {"/relative", {"-", "-", "-", "-", "-", "/relative", "-", "-"}},
  };
  for (const Case& c : cases) {
    auto parsed = up::parse_constructor_string(c.text);
    ASSERT_TRUE(parsed) << c.text;
    for (std::size_t i = 0; i < up::kComponents; ++i) {
      const auto& got = (*parsed)[i];
      EXPECT_EQ(got ? *got : "-", c.parts[i]) << c.text << " component " << i;
    }
  }
}

TEST(UrlPattern, DefaultsMakeABareOriginMatchAllItsPages) {
  auto p = up::Pattern::parse("https://lumoria.app");
  ASSERT_TRUE(p);
  const char* expected[] = {"https", "*", "*", "lumoria.app", "", "*", "*", "*"};
  for (std::size_t i = 0; i < up::kComponents; ++i)
    EXPECT_EQ(p->component(static_cast<up::Component>(i)).pattern(), expected[i]) << i;
  auto slash = up::Pattern::parse("https://lumoria.app/?#");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->component(up::Pathname).pattern(), "*");
  EXPECT_EQ(slash->component(up::Search).pattern(), "*");
  EXPECT_EQ(slash->component(up::Hash).pattern(), "*");
  auto default_port = up::Pattern::parse("https://lumoria.app:443");
  ASSERT_TRUE(default_port);
  EXPECT_EQ(default_port->component(up::Port).pattern(), "");
}

TEST(UrlPattern, MatchTable) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://lumoria.app", "https://lumoria.app/", true},
      {"https://lumoria.app", "https://lumoria.app/fr/rooms?x=1#top", true},
      {"https://lumoria.app", "https://LUMORIA.APP/", true},
      {"https://lumoria.app", "https://lumoria.app:443/", true},
      {"https://lumoria.app", "https://lumoria.app:8443/", false},
      {"https://lumoria.app", "http://lumoria.app/", false},
      {"https://lumoria.app", "https://www.lumoria.app/", false},
      {"https://lumoria.app", "https://lumoria.app.evil.example/", false},
      {"https://*.lumoria.app", "https://a.lumoria.app/", true},
      {"https://*.lumoria.app", "https://a.b.lumoria.app/x?y", true},
      {"https://*.lumoria.app", "https://lumoria.app/", false},
      {"https://*.lumoria.app", "https://evillumoria.app/", false},
      {"https://*.lumoria.app", "http://a.lumoria.app/", false},
      {"https://*.lumoria.app", "https://a.lumoria.app.evil.example/", false},
      {"http://localhost:3000", "http://localhost:3000/", true},
      {"http://localhost:3000", "http://localhost:3000/a/b?c#d", true},
      {"http://localhost:3000", "http://localhost:3001/", false},
      {"http://localhost:3000", "http://localhost/", false},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/x", true},
      {"http://127.0.0.1:3000", "http://127.0.0.2:3000/x", false},
      {"https://h.test:03000", "https://h.test:3000/", true},
      {"https://h.test/a", "https://h.test/a", true},
      {"https://h.test/a", "https://h.test/a/b", false},
      {"https://h.test/a/*", "https://h.test/a/b/c", true},
      {"https://h.test/a/*", "https://h.test/a", false},
      {"https://h.test/a/*?", "https://h.test/a", true},   // an optional "/*"
      {"https://h.test/a/*?", "https://h.test/ab", false},
      {"https://h.test/{x}?y", "https://h.test/y", true},
      {"https://h.test/{x}?y", "https://h.test/xy", true},
      {"https://h.test/{ab}+", "https://h.test/ababab", true},
      {"https://h.test/{ab}+", "https://h.test/", false},
      {"https://h.test/{ab}*c", "https://h.test/c", true},
      {"https://h.test/a b", "https://h.test/a%20b", true},
      {"https://h.test/a\\*b", "https://h.test/a*b", true},
      {"https://h.test/a\\*b", "https://h.test/axb", false},
      {"https://h.test?q=1", "https://h.test/?q=1", true},
      {"https://h.test?q=1", "https://h.test/?q=2", false},
      {"https://h.test#f*", "https://h.test/#frag", true},
      {"https://h.test#f*", "https://h.test/#x", false},
      {"http{s}?://h.test", "http://h.test/", true},
      {"http{s}?://h.test", "https://h.test/", true},
      {"http{s}?://h.test", "ftp://h.test/", false},
      {"*://h.test", "wss://h.test/", true},
      {"https://u\\:p@h.test", "https://u:p@h.test/", true},
      {"https://u\\:p@h.test", "https://h.test/", false},
      {"mailto:*", "mailto:a@b.test", true},
      {"mailto\\:a*", "mailto:a@b.test", true},
      {"mailto\\:a*", "mailto:b@a.test", false},
      {"https://*", "https://anything.test/x", true},
  };
  for (const Case& c : cases) {
    auto p = shell::RemoteUrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    auto url = shell::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(p->test(*url), c.match) << c.pattern << " against " << c.url;
  }
}

TEST(UrlPattern, PatternsThatDoNotParse) {
  const char* bad[] = {
      "lumoria.app",                // no protocol, and no base URL to take it from
      "",                           //
      "https://lumoria.app:99999",  // port out of range
      "https://lumoria.app:30a0",   //
      "https://:id.lumoria.app",    // named groups are not supported
      "https://(a|b).lumoria.app",  // nor regular-expression groups
      "https://h.test/a{b",         // unclosed group
      "https://h.test/a}",          //
      "https://h.test/a\\",         // a trailing backslash
      "https://[::1]",              // unescaped colons are names
      "https://h.test/a?+",         // a modifier with nothing to modify
      "ht%tp://h.test",             // not a scheme
      "https://a<b.test",           // forbidden in a host
  };
  for (const char* text : bad) {
    auto p = shell::RemoteUrlPattern::parse(text);
    EXPECT_FALSE(p) << "'" << text << "' parsed";
    if (!p) {
      EXPECT_NE(p.error().find(text), std::string::npos) << p.error();
    }
  }
}

TEST(UrlPattern, CopiesShareTheCompiledForm) {
  auto p = shell::RemoteUrlPattern::parse("https://lumoria.app");
  ASSERT_TRUE(p);
  shell::RemoteUrlPattern copy = *p;
  EXPECT_EQ(&copy.source(), &p->source());
  EXPECT_TRUE(copy.test(*shell::Url::parse("https://lumoria.app/x")));
}

TEST(LabelPattern, ShellGlobs) {
  struct Case {
    const char* glob;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "main2", false},     {"main", "Main", false},
      {"main", "", false},         {"*", "", true},              {"*", "any-label", true},
      {"main*", "main-2", true},   {"*-tool", "a-tool", true},   {"*-tool", "a-tools", false},
      {"m?in", "main", true},      {"m?in", "min", false},       {"w[0-9]", "w7", true},
      {"w[0-9]", "wx", false},     {"w[!0-9]", "wx", true},      {"w[^0-9]", "w1", false},
      {"[]a]", "]", true},         {"a\\*", "a*", true},         {"a\\*", "ab", false},
      {"*a*b*", "xxaxxbxx", true}, {"*a*b", "xxbxxa", false},
  };
  for (const Case& c : cases) {
    auto p = shell::LabelPattern::parse(c.glob);
    ASSERT_TRUE(p) << c.glob;
    EXPECT_EQ(p->matches(c.label), c.match) << c.glob << " against " << c.label;
  }
  EXPECT_FALSE(shell::LabelPattern::parse("w[0-9"));
  EXPECT_FALSE(shell::LabelPattern::parse("main\\"));
}

TEST(UrlScope, TheOpenerScopeOpensOnlyMailTelAndWebUrls) {
  shell::PermissionScope opener;
  opener.allow = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://lumoria.app/x?y", true},
      {"http://example.test/", true},
      {"mailto:someone@example.test", true},
      {"tel:+33123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"lumoria://room/1", false},
      {"ssh://host", false},
      {"smb://host/share", false},
      {"https:", false},
      {"", false},
      {" https://x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::scope_allows_url(opener, c.url), c.allowed) << c.url;

  shell::PermissionScope with_deny = opener;
  with_deny.deny = {{{"url", "https://evil.test/*"}}};
  EXPECT_FALSE(shell::scope_allows_url(with_deny, "https://evil.test/x"));
  EXPECT_TRUE(shell::scope_allows_url(with_deny, "https://good.test/x"));

  shell::PermissionScope unreadable_deny = opener;
  unreadable_deny.deny = {Json("https://*")};
  EXPECT_FALSE(shell::scope_allows_url(unreadable_deny, "https://good.test/x"));

  shell::PermissionScope unreadable_allow;
  unreadable_allow.allow = {Json("https://*"), {{"url", 3}}, {{"url", "https://*"}, {"extra", 1}}};
  EXPECT_FALSE(shell::scope_allows_url(unreadable_allow, "https://good.test/x"));
}

}  // namespace
