#pragma once
// Permission catalogue, granted permissions, and the lookup that admits page calls.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"

namespace shell {

// Maps here are ordered byte by byte (std::string compares as unsigned bytes, a
// shorter key first on an equal prefix).

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<Json>> allowed_scope;
  std::optional<std::vector<Json>> denied_scope;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // kept in listed order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<Json> global_scope_schema;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// Shell-style glob over window and webview labels: `*` any run, `?` one byte,
// `[...]` a class (`[!...]` or `[^...]` negated, `a-z` ranges), `\` escapes.
class LabelPattern {
 public:
  static Result<LabelPattern> parse(std::string_view glob);  // fails on an unclosed class
  bool matches(std::string_view label) const;
  const std::string& source() const { return glob_; }

 private:
  std::string glob_;
  bool literal_ = true;  // no glob syntax: a plain comparison
};

struct CompiledUrlPattern;

// A URL pattern after the URL Pattern standard, compiled once; copies share the
// compiled form (and the source text).
class RemoteUrlPattern {
 public:
  // A constructor string without a base URL. Absent or empty search and hash, and an
  // absent, empty or "/" pathname, match anything, so a bare origin admits all its pages.
  static Result<RemoteUrlPattern> parse(std::string_view text);
  bool test(const Url& url) const;  // every component must match
  const std::string& source() const;

 private:
  std::shared_ptr<const CompiledUrlPattern> compiled_;
};

struct ExecutionContext {
  std::optional<RemoteUrlPattern> remote;  // absent: local pages
  bool is_local() const { return !remote.has_value(); }
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct PermissionScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// std::less<> so that a lookup by string_view needs no copy of the key.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct ResolvedGrants {
  GrantMap allowed_grants;
  GrantMap denied_grants;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope> global_scopes;
  bool has_app_manifest = false;
};

struct PermissionTable {
  ManifestMap manifests;
  GrantMap allowed_grants;
  GrantMap denied_grants;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope> global_scopes;
  bool has_app_manifest = false;
};

PermissionTable build_permission_table(ManifestMap manifests, ResolvedGrants grants);

// What the gate knows of the calling page: local, or remote with its URL.
struct PageOrigin {
  std::optional<Url> remote;
  bool is_local() const { return !remote.has_value(); }
};

// The grants of `command_key` that admit the page, in list order, as references into the
// table (which outlives every call); empty when none does.
std::vector<const CommandGrant*> matching_grants(const PermissionTable& table, std::string_view command_key,
                                                 std::string_view window_label, std::string_view webview_label,
                                                 const PageOrigin& origin);

// The same as copies, or none.
std::optional<std::vector<CommandGrant>> resolve_command_grants(const PermissionTable& table,
                                                                std::string_view command_key,
                                                                std::string_view window_label,
                                                                std::string_view webview_label,
                                                                const PageOrigin& origin);

// Whether a scope lets `url` through: no deny entry's "url" glob matches it and some
// allow entry's does (the whole text; "https://*" matches "https://x/y"). An allow entry
// that is not {"url": <glob>} allows nothing; such a deny entry refuses everything.
bool scope_allows_url(const PermissionScope& scope, std::string_view url);

}  // namespace shell
