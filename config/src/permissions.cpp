// The permission catalogue and the grants of the main window.
//
// Each config/permissions/<name>.json holds one manifest (':' in the name becomes '-'
// in the file name):
//   "manifest":    the manifest name;
//   "commands":    its commands, in ascending byte order; each command C gets the pair
//                  "allow-C'" (allows [C]) and "deny-C'" (denies [C]), C' being C with
//                  hyphens for underscores;
//   "default":     the members of the set "default", in their order: identifiers of
//                  the manifest's own allow- permissions, or references
//                  "<manifest>:<identifier>" to another manifest;
//   "permissions": optional, the permissions that depart from that rule, each
//                  {"identifier", "allow": [...], "deny": [...], "allowed_scope": [...],
//                  "denied_scope": [...]} (all but the identifier optional).
// Reading checks the names, the order, the identifier rule of the explicit entries, that
// no identifier is defined twice, and that every set member and reference resolves.
#include "lumoria/permissions.hpp"

#include <algorithm>
#include <set>

#include "embedded_file.hpp"

extern const shell_embedded::File lumoria_permission_files[];
extern const std::size_t lumoria_permission_files_count;

namespace lumoria {

namespace {

using shell::fail;
using shell::Json;
using shell::Result;
using shell::Status;

// Lower-case words joined by `sep`.
bool is_words(std::string_view s, char sep) {
  if (s.empty() || s.front() == sep || s.back() == sep) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == sep) {
      if (s[i - 1] == sep) return false;
    } else if (c < 'a' || c > 'z') {
      return false;
    }
  }
  return true;
}

bool is_identifier(std::string_view id) {
  for (std::string_view head : {"allow-", "deny-"})
    if (id.substr(0, head.size()) == head) return is_words(id.substr(head.size()), '-');
  return false;
}

std::string hyphenated(std::string_view command) {
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

Result<std::vector<std::string>> strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.contains(key)) return out;
  const Json& v = obj[key];
  if (!v.is_array()) return fail(std::string("`") + key + "` is not a list");
  for (const Json& s : v) {
    if (!s.is_string()) return fail(std::string("`") + key + "` holds a value that is not a text");
    out.push_back(s.get<std::string>());
  }
  return out;
}

Status only_keys(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : obj.items()) {
    (void)v;
    bool known = false;
    for (auto key : keys) known = known || k == key;
    if (!known) return fail("unknown member `" + k + "`");
  }
  return {};
}

Result<std::optional<std::vector<Json>>> scope_list(const Json& obj, const char* key) {
  if (!obj.contains(key)) return std::optional<std::vector<Json>>();
  if (!obj[key].is_array()) return fail(std::string("`") + key + "` is not a list");
  return std::optional<std::vector<Json>>(std::vector<Json>(obj[key].begin(), obj[key].end()));
}

Status add_explicit_permission(const Json& entry, const std::set<std::string>& commands,
                               shell::PermissionManifest& m) {
  if (!entry.is_object()) return fail("a permission is not an object");
  if (auto s = only_keys(entry, {"identifier", "allow", "deny", "allowed_scope", "denied_scope"}); !s) return s;
  if (!entry.contains("identifier") || !entry["identifier"].is_string()) return fail("a permission has no identifier");
  shell::Permission p;
  p.identifier = entry["identifier"].get<std::string>();
  const std::string& id = p.identifier;
  if (!is_identifier(id)) return fail("`" + id + "` is not \"allow-\" or \"deny-\" and hyphenated words");
  auto allow = strings(entry, "allow");
  auto deny = strings(entry, "deny");
  auto allowed_scope = scope_list(entry, "allowed_scope");
  auto denied_scope = scope_list(entry, "denied_scope");
  for (const auto* r : {&allow, &deny})
    if (!*r) return fail("`" + id + "`: " + r->error());
  for (const auto* r : {&allowed_scope, &denied_scope})
    if (!*r) return fail("`" + id + "`: " + r->error());
  p.allowed_commands = std::move(*allow);
  p.denied_commands = std::move(*deny);
  p.allowed_scope = std::move(*allowed_scope);
  p.denied_scope = std::move(*denied_scope);
  bool is_allow = id.rfind("allow-", 0) == 0;
  if (is_allow ? !p.denied_commands.empty() : !p.allowed_commands.empty())
    return fail("`" + id + "` names a command on the wrong side");
  for (const auto* list : {&p.allowed_commands, &p.denied_commands})
    for (const std::string& c : *list)
      if (!commands.count(c)) return fail("`" + id + "` names `" + c + "`, which is not a command of the manifest");
  if (p.allowed_commands.empty() && p.denied_commands.empty() && !p.allowed_scope && !p.denied_scope)
    return fail("`" + id + "` names no command and has no scope");
  if (!m.permissions.emplace(id, std::move(p)).second) return fail("`" + id + "` is defined twice");
  return {};
}

Result<std::pair<std::string, shell::PermissionManifest>> read_manifest(const shell_embedded::File& file) {
  Json doc = Json::parse(file.text(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  if (auto s = only_keys(doc, {"manifest", "commands", "default", "permissions"}); !s) return fail(s.error());
  if (!doc.contains("manifest") || !doc["manifest"].is_string()) return fail("no manifest name");
  std::string name = doc["manifest"].get<std::string>();
  std::string expected_file = name;
  for (char& c : expected_file)
    if (c == ':') c = '-';
  if (expected_file + ".json" != file.name) return fail("holds the manifest `" + name + "`");

  auto commands = strings(doc, "commands");
  if (!commands) return fail(commands.error());
  shell::PermissionManifest m;
  std::set<std::string> command_set;
  for (std::size_t i = 0; i < commands->size(); ++i) {
    const std::string& c = (*commands)[i];
    if (!is_words(c, '_')) return fail("`" + c + "` is not lower-case words joined by underscores");
    if (i > 0 && !((*commands)[i - 1] < c)) return fail("`" + c + "` is out of order or repeated");
    command_set.insert(c);
    shell::Permission allow, deny;
    allow.identifier = "allow-" + hyphenated(c);
    allow.allowed_commands = {c};
    deny.identifier = "deny-" + hyphenated(c);
    deny.denied_commands = {c};
    for (auto* p : {&allow, &deny}) {
      std::string id = p->identifier;
      if (!m.permissions.emplace(id, std::move(*p)).second) return fail("`" + id + "` is defined twice");
    }
  }
  if (doc.contains("permissions")) {
    if (!doc["permissions"].is_array()) return fail("`permissions` is not a list");
    for (const Json& entry : doc["permissions"])
      if (auto s = add_explicit_permission(entry, command_set, m); !s) return fail(s.error());
  }

  if (!doc.contains("default")) return fail("no default set");
  auto members = strings(doc, "default");
  if (!members) return fail(members.error());
  for (const std::string& member : *members) {
    if (member.find(':') != std::string::npos) continue;  // a reference, resolved once all are read
    auto it = m.permissions.find(member);
    if (it == m.permissions.end() || member.rfind("allow-", 0) != 0)
      return fail("default member `" + member + "` is not an allow- permission of the manifest");
  }
  m.default_set = shell::PermissionSet{"default", "", std::move(*members)};
  return std::make_pair(std::move(name), std::move(m));
}

// A set member or grant root: "<manifest>:<identifier>", split at the last colon.
std::pair<std::string_view, std::string_view> split_reference(std::string_view ref) {
  auto colon = ref.rfind(':');
  return {ref.substr(0, colon), ref.substr(colon + 1)};
}

struct Granted {
  std::set<std::string> keys;
  std::map<std::string, shell::PermissionScope> scopes;
};

std::string module_of(std::string_view manifest) {
  constexpr std::string_view core = "core:";
  if (manifest.substr(0, core.size()) == core) manifest.remove_prefix(core.size());
  return std::string(manifest);
}

// Collects what a set or permission grants: the call names of its allowed commands and
// its scope values, set members expanded in order.
Status collect(const shell::ManifestMap& manifests, std::string_view manifest, std::string_view id, int depth,
               Granted& out) {
  if (depth > 8) return fail("permission sets nest too deeply at `" + std::string(manifest) + "`");
  auto mit = manifests.find(std::string(manifest));
  if (mit == manifests.end()) return fail("no permission manifest `" + std::string(manifest) + "`");
  const shell::PermissionManifest& m = mit->second;
  const shell::PermissionSet* set = nullptr;
  if (id == "default" && m.default_set) {
    set = &*m.default_set;
  } else if (auto s = m.permission_sets.find(std::string(id)); s != m.permission_sets.end()) {
    set = &s->second;
  }
  if (set) {
    for (const std::string& member : set->members) {
      auto [ref_manifest, ref_id] =
          member.find(':') == std::string::npos ? std::pair{manifest, std::string_view(member)} : split_reference(member);
      if (auto s = collect(manifests, ref_manifest, ref_id, depth + 1, out); !s) return s;
    }
    return {};
  }
  auto p = m.permissions.find(std::string(id));
  if (p == m.permissions.end())
    return fail("no permission or set `" + std::string(id) + "` in `" + std::string(manifest) + "`");
  std::string module = module_of(manifest);
  for (const std::string& command : p->second.allowed_commands) out.keys.insert("plugin:" + module + "|" + command);
  if (p->second.allowed_scope || p->second.denied_scope) {
    shell::PermissionScope& scope = out.scopes[module];
    if (p->second.allowed_scope)
      scope.allow.insert(scope.allow.end(), p->second.allowed_scope->begin(), p->second.allowed_scope->end());
    if (p->second.denied_scope)
      scope.deny.insert(scope.deny.end(), p->second.denied_scope->begin(), p->second.denied_scope->end());
  }
  return {};
}

// The application's own commands; they have no manifest.
constexpr std::string_view kAppCommands[] = {
    "pick_ad_image",     "show_native_notification", "reset_site_permissions", "open_lumoria_home",
    "updater_get_status", "updater_check",           "updater_download",       "updater_install_relaunch",
};

}  // namespace

shell::Result<shell::ManifestMap> load_manifest_map() {
  return load_manifest_map(std::span(lumoria_permission_files, lumoria_permission_files_count));
}

shell::Result<shell::ManifestMap> load_manifest_map(std::span<const shell_embedded::File> files) {
  shell::ManifestMap map;
  for (const shell_embedded::File& file : files) {
    auto manifest = read_manifest(file);
    if (!manifest) return fail("permission file " + std::string(file.name) + ": " + manifest.error());
    std::string name = manifest->first;
    if (!map.emplace(std::move(manifest->first), std::move(manifest->second)).second)
      return fail("permission manifest `" + name + "` is defined twice");
  }
  // References (the core's set names the default sets of its modules) must resolve.
  for (const auto& [name, m] : map) {
    for (const std::string& member : m.default_set->members) {
      if (member.find(':') == std::string::npos) continue;
      auto [ref_manifest, ref_id] = split_reference(member);
      auto target = map.find(std::string(ref_manifest));
      if (ref_manifest == name || target == map.end())
        return fail("permission manifest `" + name + "`: `" + member + "` names no other manifest");
      const shell::PermissionManifest& t = target->second;
      bool found = (ref_id == "default" && t.default_set) || t.permission_sets.count(std::string(ref_id)) ||
                   t.permissions.count(std::string(ref_id));
      if (!found) return fail("permission manifest `" + name + "`: `" + member + "` names nothing");
    }
  }
  return map;
}

shell::Result<shell::ResolvedGrants> build_resolved_grants(const shell::ManifestMap& manifests,
                                                           const shell::Url& site_origin, bool dev_origins) {
  // What the main window's pages may call: the core's default set (which names the
  // default sets of the core modules), every plugin's default set, and clearing all
  // browsing data, which the webview module's default set leaves out.
  std::vector<std::pair<std::string, std::string>> roots{{"core", "default"}};
  for (const auto& [name, m] : manifests) {
    (void)m;
    if (name != "core" && name.rfind("core:", 0) != 0) roots.emplace_back(name, "default");
  }
  roots.emplace_back("core:webview", "allow-clear-all-browsing-data");
  Granted granted;
  for (const auto& [manifest, id] : roots)
    if (auto s = collect(manifests, manifest, id, 0, granted); !s) return fail(s.error());
  for (std::string_view command : kAppCommands) granted.keys.insert(std::string(command));

  // The contexts every key is granted in, each pattern compiled once and shared.
  auto main_window = shell::LabelPattern::parse("main");
  if (!main_window) return fail(main_window.error());
  std::vector<shell::CommandGrant> grants;
  shell::CommandGrant local;
  local.windows = {*main_window};
  grants.push_back(local);
  for (const std::string& text : remote_grant_patterns(site_origin, dev_origins)) {
    auto pattern = shell::RemoteUrlPattern::parse(text);
    if (!pattern) return fail(pattern.error());
    shell::CommandGrant g;
    g.context.remote = std::move(*pattern);
    g.windows = {*main_window};
    grants.push_back(std::move(g));
  }

  shell::ResolvedGrants out;
  for (const std::string& key : granted.keys) out.allowed_grants.emplace(key, grants);
  out.global_scopes = std::move(granted.scopes);
  out.has_app_manifest = false;
  return out;
}

namespace {
// A host as literal text of a URL pattern: the pattern syntax escaped (an IPv6 address's
// colons, and whatever else a URL host may hold that patterns read as syntax).
std::string pattern_text(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (std::string_view(":*()?+{}\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
}  // namespace

std::vector<std::string> remote_grant_patterns(const shell::Url& site_origin, bool dev_origins) {
  // The site's own scheme and port: a build against a plain-http server admits its pages.
  const std::string scheme = site_origin.scheme() + "://";
  const std::string host = pattern_text(site_origin.host());
  const std::string port = site_origin.port() ? ":" + std::to_string(*site_origin.port()) : "";
  std::vector<std::string> out{scheme + host + port};
  // "www." and "*." in front of an address name no host at all.
  if (!is_ip_address(site_origin.host())) {
    out.push_back(scheme + "www." + host + port);
    out.push_back(scheme + "*." + host + port);
  }
  // Whoever holds port 3000 of the machine gets these: development builds only.
  if (dev_origins) {
    for (std::string dev : {"http://localhost:3000", "http://127.0.0.1:3000"})
      if (std::find(out.begin(), out.end(), dev) == out.end()) out.push_back(std::move(dev));
  }
  return out;
}

bool is_ip_address(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;  // the parser keeps IPv6 in brackets
  // The parser writes every IPv4 form (hex, octal, fewer parts) as four decimal parts.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace lumoria
