// Label globs, compiled URL patterns, the grant lookup and the URL scope check.
#include "shell/acl.hpp"

#include "shell/url_pattern.hpp"

namespace shell {

// ---------------------------------------------------------------- label globs

namespace {

// Length of the class opening at g[p] == '[', through its ']'; 0 when it is not closed.
std::size_t class_length(std::string_view g, std::size_t p) {
  std::size_t i = p + 1;
  // A leading '!' or '^' negates the class.
  if (i < g.size() && (g[i] == '!' || g[i] == '^')) ++i;
  if (i < g.size() && g[i] == ']') ++i;  // a ']' right after the opening is a member
  while (i < g.size() && g[i] != ']') {
    // A backslash skips the next byte, so an escaped ']' does not close the class.
    if (g[i] == '\\') ++i;
    ++i;
  }
  // For "[ab]x" at p=0, i stops at 3 and the length is 4. For "[ab" i runs off the end and the
  // result is 0.
  return i < g.size() ? i + 1 - p : 0;
}

// cls is a whole class as measured by class_length, brackets included. c is tested against single
// bytes and lo-hi ranges, and the result is flipped when the class is negated.
bool class_matches(std::string_view cls, unsigned char c) {
  std::size_t i = 1, end = cls.size() - 1;  // inside the brackets
  bool negated = i < end && (cls[i] == '!' || cls[i] == '^');
  if (negated) ++i;
  bool hit = false;
  bool first = true;
  while (i < end) {
    // Only a ']' in the first member position counts as a member, as in class_length.
    if (cls[i] == ']' && !first) break;
    first = false;
    if (cls[i] == '\\' && i + 1 < end) ++i;
    auto lo = static_cast<unsigned char>(cls[i++]);
    auto hi = lo;
    // A '-' forms a range only when a byte follows it inside the class, so in "[a-]" the '-' is a
    // plain member.
    if (i + 1 < end && cls[i] == '-') {
      ++i;
      if (cls[i] == '\\' && i + 1 < end) ++i;
      hi = static_cast<unsigned char>(cls[i++]);
    }
    if (c >= lo && c <= hi) hit = true;
  }
  return hit != negated;
}

// Whole-text match of a validated glob; a star remembers where to resume on a mismatch,
// which suffices because every other item matches exactly one byte.
bool glob_match(std::string_view g, std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  // star_p is the glob position just after the latest '*', and star_i is the text position that
  // star was last tried from.
  std::size_t p = 0, i = 0, star_p = npos, star_i = 0;
  while (i < s.size()) {
    if (p < g.size()) {
      char gc = g[p];
      if (gc == '*') {
        star_p = ++p;
        star_i = i;
        continue;
      }
      std::size_t len = 1;
      bool ok;
      if (gc == '?') {
        ok = true;
      } else if (gc == '[') {
        len = class_length(g, p);
        ok = class_matches(g.substr(p, len), static_cast<unsigned char>(s[i]));
      } else if (gc == '\\') {
        len = 2;
        // validate_glob guarantees a byte after every backslash, so g[p + 1] is in range.
        ok = g[p + 1] == s[i];
      } else {
        ok = gc == s[i];
      }
      if (ok) {
        p += len;
        ++i;
        continue;
      }
    }
    // On a mismatch, resume after the latest star with it absorbing one more text byte. For "a*c"
    // against "abc", 'c' fails against 'b' and then matches the next 'c'.
    if (star_p == npos) return false;
    p = star_p;
    i = ++star_i;
  }
  while (p < g.size() && g[p] == '*') ++p;
  // The text is exhausted, so the glob matches only if nothing but stars remained.
  return p == g.size();
}

// Checks only that each backslash has a following byte and each class closes, which are the
// conditions glob_match and class_matches rely on.
Status validate_glob(std::string_view g) {
  for (std::size_t p = 0; p < g.size(); ++p) {
    if (g[p] == '\\') {
      if (p + 1 == g.size()) return fail("a glob may not end in a backslash");
      ++p;
    } else if (g[p] == '[') {
      std::size_t len = class_length(g, p);
      if (len == 0) return fail("unclosed character class in `" + std::string(g) + "`");
      p += len - 1;
    }
  }
  return {};
}

}  // namespace

Result<LabelPattern> LabelPattern::parse(std::string_view glob) {
  if (auto s = validate_glob(glob); !s) return fail("invalid label pattern: " + s.error());
  LabelPattern p;
  p.glob_ = std::string(glob);
  // A glob with none of "*?[\\" is compared as plain text, skipping glob_match.
  p.literal_ = glob.find_first_of("*?[\\") == std::string_view::npos;
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  return literal_ ? label == glob_ : glob_match(glob_, label);
}

// ---------------------------------------------------------------- URL patterns

struct CompiledUrlPattern {
  std::string source;
  urlpattern::Pattern pattern;
};

Result<RemoteUrlPattern> RemoteUrlPattern::parse(std::string_view text) {
  auto pattern = urlpattern::Pattern::parse(text);
  if (!pattern) return fail("invalid URL pattern `" + std::string(text) + "`: " + pattern.error());
  RemoteUrlPattern p;
  // The compiled form sits behind a shared pointer to const, so copies of a RemoteUrlPattern share
  // one compiled pattern.
  p.compiled_ = std::make_shared<const CompiledUrlPattern>(CompiledUrlPattern{std::string(text), std::move(*pattern)});
  return p;
}

// Without a compiled pattern, test returns false for every URL.
bool RemoteUrlPattern::test(const Url& url) const { return compiled_ && compiled_->pattern.test(url); }

const std::string& RemoteUrlPattern::source() const {
  // The static empty string lets source return a reference even when nothing is compiled.
  static const std::string none;
  return compiled_ ? compiled_->source : none;
}

// ---------------------------------------------------------------- table and lookup

PermissionTable build_permission_table(ManifestMap manifests, ResolvedGrants grants) {
  // Both arguments are taken by value and their contents moved in, so callers hand them over with
  // std::move.
  PermissionTable t;
  t.manifests = std::move(manifests);
  t.allowed_grants = std::move(grants.allowed_grants);
  t.denied_grants = std::move(grants.denied_grants);
  t.command_scopes = std::move(grants.command_scopes);
  t.global_scopes = std::move(grants.global_scopes);
  t.has_app_manifest = grants.has_app_manifest;
  return t;
}

// Returns pointers into table.allowed_grants, which stay valid only while the table is unchanged.
// An unknown key gives an empty list.
std::vector<const CommandGrant*> matching_grants(const PermissionTable& table, std::string_view key,
                                                 std::string_view window, std::string_view webview,
                                                 const PageOrigin& origin) {
  std::vector<const CommandGrant*> out;
  auto it = table.allowed_grants.find(key);
  if (it == table.allowed_grants.end()) return out;
  for (const CommandGrant& g : it->second) {
    // A local grant admits local pages only, a remote grant remote pages it matches.
    bool context = origin.is_local() ? g.context.is_local()
                                     : !g.context.is_local() && g.context.remote->test(*origin.remote);
    if (!context) continue;
    // A grant applies when its context fits the origin and either a webview pattern matches the
    // webview label or a window pattern matches the window label.
    bool applies = false;
    for (const LabelPattern& w : g.webviews)
      if (w.matches(webview)) applies = true;
    if (!applies)
      for (const LabelPattern& w : g.windows)
        if (w.matches(window)) applies = true;
    if (applies) out.push_back(&g);
  }
  return out;
}

std::optional<std::vector<CommandGrant>> resolve_command_grants(const PermissionTable& table, std::string_view key,
                                                                std::string_view window, std::string_view webview,
                                                                const PageOrigin& origin) {
  // The matches are copied out so the result outlives the table. nullopt, not an empty vector,
  // signals that nothing matched.
  auto found = matching_grants(table, key, window, webview, origin);
  if (found.empty()) return std::nullopt;
  std::vector<CommandGrant> out;
  out.reserve(found.size());
  for (const CommandGrant* g : found) out.push_back(*g);
  return out;
}

// ---------------------------------------------------------------- URL scopes

bool scope_allows_url(const PermissionScope& scope, std::string_view url) {
  // An entry counts only if it is an object with exactly one member, a "url" string holding a
  // valid glob, such as {"url": "*.png"}.
  auto glob_of = [](const Json& entry) -> std::optional<std::string> {
    if (!entry.is_object() || entry.size() != 1 || !entry.contains("url") || !entry["url"].is_string())
      return std::nullopt;
    std::string g = entry["url"].get<std::string>();
    if (!validate_glob(g)) return std::nullopt;
    return g;
  };
  // Deny entries are checked first, so a URL matched by both lists is refused.
  for (const Json& entry : scope.deny) {
    auto g = glob_of(entry);
    if (!g || glob_match(*g, url)) return false;  // an unreadable deny entry fails closed
  }
  // Unreadable allow entries are skipped. With no matching allow entry, including an empty allow
  // list, the URL is refused.
  for (const Json& entry : scope.allow) {
    auto g = glob_of(entry);
    if (g && glob_match(*g, url)) return true;
  }
  return false;
}

}  // namespace shell
