// Placeholder until the permission engine lands: exact label match, no remote grants.
#include "shell/acl.hpp"

namespace shell {

struct CompiledUrlPattern {};

// The glob text is kept as given. matches compares the whole label for equality, so wildcard
// characters match only themselves.
Result<LabelPattern> LabelPattern::parse(std::string_view glob) {
  LabelPattern p;
  p.glob_ = std::string(glob);
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return label == glob_; }

Result<RemoteUrlPattern> RemoteUrlPattern::parse(std::string_view text) {
  RemoteUrlPattern p;
  p.source_ = std::string(text);
  p.compiled_ = std::make_shared<CompiledUrlPattern>();
  return p;
}

// Every URL fails this test, so a grant with a remote context never admits a remote page in
// resolve_command_grants.
bool RemoteUrlPattern::test(const Url&) const { return false; }

PermissionTable build_permission_table(ManifestMap manifests, ResolvedGrants grants) {
  PermissionTable t;
  t.manifests = std::move(manifests);
  t.allowed_grants = std::move(grants.allowed_grants);
  t.denied_grants = std::move(grants.denied_grants);
  t.command_scopes = std::move(grants.command_scopes);
  t.global_scopes = std::move(grants.global_scopes);
  t.has_app_manifest = grants.has_app_manifest;
  return t;
}

std::optional<std::vector<CommandGrant>> resolve_command_grants(const PermissionTable& table, std::string_view key,
                                                                std::string_view window, std::string_view webview,
                                                                const PageOrigin& origin) {
  auto it = table.allowed_grants.find(std::string(key));
  if (it == table.allowed_grants.end()) return std::nullopt;
  std::vector<CommandGrant> out;
  for (const auto& g : it->second) {
    // A local page needs a grant with a local context. A remote page needs a remote context whose
    // pattern accepts the page's URL.
    bool ctx = origin.is_local() ? g.context.is_local() : (!g.context.is_local() && g.context.remote->test(*origin.remote));
    if (!ctx) continue;
    bool applies = false;
    // A grant applies if any of its webview or window labels matches. A grant that lists neither
    // never applies.
    for (const auto& w : g.webviews) applies = applies || w.matches(webview);
    for (const auto& w : g.windows) applies = applies || w.matches(window);
    if (applies) out.push_back(g);
  }
  // No match and an unknown key both give nullopt, so callers see one "no grant" answer.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace shell
