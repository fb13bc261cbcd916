// The permission catalogue as compiled in, the checks of its reader, and the grants
// derived from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lumoria/context.hpp"
#include "lumoria/permissions.hpp"
#include "lumoria/settings.hpp"

namespace {

using shell::Json;

// Builds the application context on the first call, from an empty AppContext and the compiled-in
// asset table. The function-local static means every test below reads this one object rather than
// building its own.
const shell::AppContext& context() {
  static const shell::AppContext ctx = lumoria::context_thread_main(shell::AppContext{}, lumoria::settings::asset_table());
  return ctx;
}
// The tests compare this map's iteration order with sorted word lists, so they rely on its keys
// coming out in byte order.
const shell::ManifestMap& manifests() { return context().acl.manifests; }

// Splits on whitespace through istream_iterator, so a run of spaces counts as one break and an
// empty text gives an empty vector. The long expectations below are joined string literals, and
// each piece ends with a space so the last word of one piece does not fuse with the first of the
// next.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Copies the keys in the container's own iteration order. For an ordered map the result is sorted,
// so one comparison with words(...) checks both the members and their order.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// Gathers every command any permission names, whether allowed or denied. Because it is a set, the
// allow and deny entries for one command count once: core:path has 16 permissions but only 8
// commands.
std::set<std::string> commands_of(const shell::PermissionManifest& m) {
  std::set<std::string> out;
  for (const auto& [id, p] : m.permissions) {
    out.insert(p.allowed_commands.begin(), p.allowed_commands.end());
    out.insert(p.denied_commands.begin(), p.denied_commands.end());
  }
  return out;
}

// Appends ":port" only when the URL gives a port. With a port of 8443 this yields "host:8443";
// without one it yields the bare host. The parse result is dereferenced unchecked, so the
// configured origin must parse.
std::string site_authority() {
  auto site = shell::Url::parse(lumoria::settings::site_origin());
  return site->host() + (site->port() ? ":" + std::to_string(*site->port()) : "");
}

// "core" sorts before "core:app" because it is a prefix of it, and "deep-link" follows
// "core:window" because 'd' sorts after 'c'.
TEST(AclCatalogue, FifteenManifestsInByteOrder) {
  EXPECT_EQ(keys_of(manifests()), words("core core:app core:event core:image core:menu core:path core:resources "
                                        "core:tray core:webview core:window deep-link dialog notification opener "
                                        "updater"));
}

// Each row gives the distinct commands, the permission entries and the default members for one
// manifest. Where permissions are twice the commands, every command has exactly an allow/deny
// pair. dialog (3 and 10) and opener (3 and 7) break that pattern and are checked on their own
// below. core has no commands, yet it has 9 defaults.
TEST(AclCatalogue, CountsPerManifest) {
  struct Row {
    const char* name;
    std::size_t commands, permissions, defaults;
  };
  const Row rows[] = {
      {"core", 0, 0, 9},          {"core:app", 15, 30, 8},     {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},   {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},  {"core:webview", 18, 36, 4},
      {"core:window", 78, 156, 28}, {"deep-link", 4, 8, 1},    {"dialog", 3, 10, 3},
      {"notification", 16, 32, 16}, {"opener", 3, 7, 3},       {"updater", 4, 8, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // at() throws on a missing name, so an absent manifest fails the test instead of being read as
    // empty.
    const auto& m = manifests().at(r.name);
    EXPECT_EQ(commands_of(m).size(), r.commands);
    EXPECT_EQ(m.permissions.size(), r.permissions);
    // ASSERT returns from the whole test, not just this iteration, so the dereferences of
    // default_set below never run on an empty optional.
    ASSERT_TRUE(m.default_set);
    EXPECT_EQ(m.default_set->members.size(), r.defaults);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
  }
}

// Checks the generated naming rule. Each permission names exactly one command, on the side its
// prefix says, and its id is that prefix plus the command with '_' turned into '-'. For example,
// is_absolute becomes allow-is-absolute and deny-is-absolute.
TEST(AclCatalogue, IdentifierRuleHoldsOutsideTheTwoDepartures) {
  for (const auto& [name, m] : manifests()) {
    // dialog and opener hold entries that do not follow the rule; their contents are checked row
    // by row in later tests.
    if (name == "dialog" || name == "opener") continue;
    SCOPED_TRACE(name);
    std::set<std::string> allowed, denied;
    for (const auto& [id, p] : m.permissions) {
      // rfind with a start position of 0 only looks at position 0, so it is a prefix test.
      bool allow = id.rfind("allow-", 0) == 0;
      const auto& named = allow ? p.allowed_commands : p.denied_commands;
      const auto& other = allow ? p.denied_commands : p.allowed_commands;
      // ASSERT here because named[0] is read next; an empty list would index past the end.
      ASSERT_EQ(named.size(), 1u) << id;
      EXPECT_TRUE(other.empty()) << id;
      std::string hyphenated = named[0];
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphenated);
      (allow ? allowed : denied).insert(named[0]);
    }
    // The commands with an allow entry equal those with a deny entry, so every command has both
    // halves of its pair.
    EXPECT_EQ(allowed, denied);
    for (const std::string& member : m.default_set->members) {
      // core's default members are references into other manifests, such as "core:path:default",
      // not local ids, so the prefix and membership checks skip it.
      if (name == "core") continue;
      EXPECT_EQ(member.rfind("allow-", 0), 0u) << member;
      // Every default member of an ordinary manifest must be one of its own allow- permissions.
      EXPECT_TRUE(m.permissions.count(member)) << member;
    }
  }
}

// Of all the optional fields, only allowed_scope is ever set, and only on opener's
// allow-default-urls. Each permission's stored identifier must also equal its map key.
TEST(AclCatalogue, NoPermissionCarriesWhatNothingReads) {
  for (const auto& [name, m] : manifests()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(name + " " + id);
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description);
      EXPECT_FALSE(p.denied_scope);
      EXPECT_FALSE(p.platforms);
      EXPECT_FALSE(p.version);
      EXPECT_EQ(p.allowed_scope.has_value(), name == "opener" && id == "allow-default-urls");
    }
  }
}

// Permission keys come out sorted, but default-set members keep their listed order. core:path's
// defaults start with allow-resolve-directory, while its key order starts with allow-basename.
TEST(AclCatalogue, OrdersOfKeysAndDefaultSets) {
  const auto& core = manifests().at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->members,
            words("core:path:default core:event:default core:window:default core:webview:default core:app:default "
                  "core:image:default core:resources:default core:menu:default core:tray:default"));

  const auto& path = manifests().at("core:path");
  auto path_keys = keys_of(path.permissions);
  EXPECT_EQ(path_keys, words("allow-basename allow-dirname allow-extname allow-is-absolute allow-join "
                             "allow-normalize allow-resolve allow-resolve-directory deny-basename deny-dirname "
                             "deny-extname deny-is-absolute deny-join deny-normalize deny-resolve "
                             "deny-resolve-directory"));
  EXPECT_EQ(path.default_set->members,
            words("allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname "
                  "allow-basename allow-is-absolute"));

  const auto& app = manifests().at("core:app");
  // Checks one member by position, then checks that its hyphenated id maps back to the underscored
  // command shell_version.
  EXPECT_EQ(app.default_set->members[2], "allow-shell-version");
  EXPECT_EQ(app.permissions.at("allow-shell-version").allowed_commands, words("shell_version"));

  EXPECT_EQ(keys_of(manifests().at("core:resources").permissions), words("allow-close deny-close"));

  const auto& notification = manifests().at("notification");
  EXPECT_EQ(notification.default_set->members.front(), "allow-is-permission-granted");
  EXPECT_EQ(notification.default_set->members.back(), "allow-permission-state");
  // begin() and rbegin() of the ordered map give the smallest and largest ids.
  EXPECT_EQ(notification.permissions.begin()->first, "allow-batch");
  EXPECT_EQ(notification.permissions.rbegin()->first, "deny-show");

  const auto& updater = manifests().at("updater");
  EXPECT_EQ(keys_of(updater.permissions),
            words("allow-check allow-download allow-download-and-install allow-install deny-check deny-download "
                  "deny-download-and-install deny-install"));
  // The default order differs from key order here, with allow-download-and-install listed last.
  EXPECT_EQ(updater.default_set->members,
            words("allow-check allow-download allow-install allow-download-and-install"));

  EXPECT_EQ(manifests().at("deep-link").default_set->members, words("allow-get-current"));
  EXPECT_EQ(manifests().at("dialog").default_set->members, words("allow-message allow-save allow-open"));
  EXPECT_EQ(manifests().at("opener").default_set->members,
            words("allow-open-url allow-reveal-item-in-dir allow-default-urls"));
}

// ask and confirm have ids of their own but name the message command, which is why dialog has 10
// permissions for 3 commands. The rows are in sorted key order and are walked in step with the
// map's iterator.
TEST(AclCatalogue, DialogAskAndConfirmNameMessage) {
  struct Row {
    const char* id;
    std::vector<std::string> allow, deny;
  };
  const std::vector<Row> rows = {
      {"allow-ask", {"message"}, {}},  {"allow-confirm", {"message"}, {}}, {"allow-message", {"message"}, {}},
      {"allow-open", {"open"}, {}},    {"allow-save", {"save"}, {}},       {"deny-ask", {}, {"message"}},
      {"deny-confirm", {}, {"message"}}, {"deny-message", {}, {"message"}}, {"deny-open", {}, {"open"}},
      {"deny-save", {}, {"save"}},
  };
  const auto& dialog = manifests().at("dialog");
  // The sizes are asserted first so the iterator never moves past end() inside the loop.
  ASSERT_EQ(dialog.permissions.size(), rows.size());
  auto it = dialog.permissions.begin();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(it->first, r.id);
    EXPECT_EQ(it->second.allowed_commands, r.allow);
    EXPECT_EQ(it->second.denied_commands, r.deny);
    ++it;
  }
}

// opener's 7 permissions are the pairs for three commands plus allow-default-urls, which names no
// command. open_path has a pair but is not among the defaults.
TEST(AclCatalogue, OpenerDefaultUrlsHasTheScopeAndNoCommand) {
  const auto& opener = manifests().at("opener");
  EXPECT_EQ(keys_of(opener.permissions),
            words("allow-default-urls allow-open-path allow-open-url allow-reveal-item-in-dir deny-open-path "
                  "deny-open-url deny-reveal-item-in-dir"));
  const auto& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  // Each inner brace list is a JSON object with the single member "url". The four entries must
  // appear in this order.
  const std::vector<Json> scope = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                   {{"url", "https://*"}}};
  ASSERT_TRUE(urls.allowed_scope);
  EXPECT_EQ(*urls.allowed_scope, scope);
  // A size of 1 means each scope object holds the url member and nothing else.
  for (const Json& entry : *urls.allowed_scope) EXPECT_EQ(entry.size(), 1u);
}

// ---------------------------------------------------------------- the reader's checks

shell::Result<shell::ManifestMap> load(std::vector<std::pair<std::string, std::string>> files) {
  // table stores raw pointers into these strings, so the static keeps them alive through the call.
  // Each call replaces the previous contents.
  static std::vector<std::pair<std::string, std::string>> keep;
  keep = std::move(files);
  std::vector<shell_embedded::File> table;
  for (const auto& [name, text] : keep)
    table.push_back({name.c_str(), reinterpret_cast<const unsigned char*>(text.data()), text.size()});
  return lumoria::load_manifest_map(table);
}

// From a bare command list the reader generates an allow/deny pair per command, hyphenating the
// id: a_b gives allow-a-b and deny-a-b, and the deny entry names a_b in its denied list. The file
// core-x.json is accepted for manifest core:x.
TEST(AclCatalogue, ReaderGeneratesPairsAndRejectsFaults) {
  auto ok = load({{"core.json", R"({"manifest": "core", "commands": [], "default": ["core:x:default"]})"},
                  {"core-x.json", R"({"manifest": "core:x", "commands": ["a_b", "c"], "default": ["allow-c"]})"}});
  // Streams the reader's error text into the failure message if the load fails.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(keys_of(ok->at("core:x").permissions), words("allow-a-b allow-c deny-a-b deny-c"));
  EXPECT_EQ(ok->at("core:x").permissions.at("deny-a-b").denied_commands, words("a_b"));

  struct Bad {
    const char* what;
    std::string file, text;
  };
  // Each case is loaded alone, so each must fail on its own single fault. Commands must be
  // lower-case, hyphen-free, sorted and unique. Default members must be existing allow- ids.
  // Explicit permissions must not clash with generated ones, must carry a matching allow- or deny-
  // prefix, and must name at least one known command. References must point to another manifest
  // that is present.
  const Bad bad[] = {
      {"not JSON", "m.json", "{"},
      {"file name differs", "n.json", R"({"manifest": "m", "commands": [], "default": []})"},
      {"unknown member", "m.json", R"({"manifest": "m", "commands": [], "default": [], "sets": []})"},
      {"no default set", "m.json", R"({"manifest": "m", "commands": ["a"]})"},
      {"upper-case command", "m.json", R"({"manifest": "m", "commands": ["A"], "default": []})"},
      {"hyphen in command", "m.json", R"({"manifest": "m", "commands": ["a-b"], "default": []})"},
      {"commands out of order", "m.json", R"({"manifest": "m", "commands": ["b", "a"], "default": []})"},
      {"repeated command", "m.json", R"({"manifest": "m", "commands": ["a", "a"], "default": []})"},
      {"default member unknown", "m.json", R"({"manifest": "m", "commands": ["a"], "default": ["allow-b"]})"},
      {"default member a deny", "m.json", R"({"manifest": "m", "commands": ["a"], "default": ["deny-a"]})"},
      {"explicit id clashes", "m.json",
       R"({"manifest": "m", "commands": ["a"], "default": [], "permissions": [{"identifier": "allow-a", "allow": ["a"]}]})"},
      {"explicit id not allow-/deny-", "m.json",
       R"({"manifest": "m", "commands": ["a"], "default": [], "permissions": [{"identifier": "grant-a", "allow": ["a"]}]})"},
      {"allow- that denies", "m.json",
       R"({"manifest": "m", "commands": ["a"], "default": [], "permissions": [{"identifier": "allow-x", "deny": ["a"]}]})"},
      {"names an unknown command", "m.json",
       R"({"manifest": "m", "commands": ["a"], "default": [], "permissions": [{"identifier": "allow-x", "allow": ["b"]}]})"},
      {"names nothing", "m.json",
       R"({"manifest": "m", "commands": ["a"], "default": [], "permissions": [{"identifier": "allow-x"}]})"},
      {"reference to a missing manifest", "m.json", R"({"manifest": "m", "commands": [], "default": ["q:default"]})"},
      {"reference to itself", "m.json", R"({"manifest": "m", "commands": [], "default": ["m:default"]})"},
  };
  for (const Bad& b : bad) {
    auto r = load({{b.file, b.text}});
    EXPECT_FALSE(r) << b.what;
  }
  // A reference into another manifest must name an existing permission there. The error text must
  // quote the failing reference.
  auto missing = load({{"m.json", R"({"manifest": "m", "commands": ["a"], "default": []})"},
                       {"n.json", R"({"manifest": "n", "commands": [], "default": ["m:allow-b"]})"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("m:allow-b"), std::string::npos) << missing.error();
  // The same file and manifest given twice is rejected, not merged.
  auto twice = load({{"m.json", R"({"manifest": "m", "commands": [], "default": []})"},
                     {"m.json", R"({"manifest": "m", "commands": [], "default": []})"}});
  EXPECT_FALSE(twice);
}

// ---------------------------------------------------------------- grants

// The granted commands per module, written out independently of the catalogue.
std::set<std::string> expected_keys() {
  // Each module's commands become keys of the form "plugin:<module>|<command>".
  const std::map<std::string, std::string> modules = {
      {"app", "version name shell_version identifier bundle_type register_listener remove_listener "
              "supports_multiple_windows"},
      {"event", "listen unlisten emit emit_to"},
      {"image", "new from_bytes from_path rgba size"},
      {"menu", "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
               "set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
               "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
      {"path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
      {"resources", "close"},
      {"tray", "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
               "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click"},
      {"webview", "get_all_webviews webview_position webview_size internal_toggle_devtools clear_all_browsing_data"},
      {"window", "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
                 "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
                 "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
                 "available_monitors cursor_position theme is_always_on_top activity_name scene_identifier "
                 "internal_toggle_maximize"},
      {"deep-link", "get_current"},
      {"dialog", "message save open"},
      {"notification", "is_permission_granted request_permission notify register_action_types register_listener "
                       "cancel get_pending remove_active get_active check_permissions show batch list_channels "
                       "delete_channel create_channel permission_state"},
      {"opener", "open_url reveal_item_in_dir"},
      {"updater", "check download install download_and_install"},
  };
  std::set<std::string> keys;
  for (const auto& [module, commands] : modules)
    for (const std::string& c : words(commands)) keys.insert("plugin:" + module + "|" + c);
  // Application commands are added with no prefix.
  for (const std::string& c : words("pick_ad_image show_native_notification reset_site_permissions "
                                    "open_lumoria_home updater_get_status updater_check updater_download "
                                    "updater_install_relaunch"))
    keys.insert(c);
  return keys;
}

TEST(AclGrants, KeysAreExactlyTheGrantedCommands) {
  const auto& grants = context().acl.allowed_grants;
  auto keys = keys_of(grants);
  // 119 plugin keys plus 8 application keys make 127.
  EXPECT_EQ(keys.size(), 127u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected_keys());
  // This checks that the grant map's keys come out in sorted order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // These commands exist in the catalogue but are not in any default set. There is no ask command,
  // so no key must appear for it.
  EXPECT_FALSE(grants.count("plugin:window|set_title"));
  EXPECT_FALSE(grants.count("plugin:opener|open_path"));
  EXPECT_FALSE(grants.count("plugin:dialog|ask"));
}

TEST(AclGrants, KeysPerModule) {
  std::map<std::string, int> per_module;
  for (const auto& [key, list] : context().acl.allowed_grants) {
    // Keys without the "plugin:" prefix are counted as application commands.
    if (key.rfind("plugin:", 0) != 0) {
      ++per_module["(application)"];
      continue;
    }
    // 7 is the length of "plugin:", so the substring runs up to the '|'. For example,
    // "plugin:deep-link|get_current" gives "deep-link".
    ++per_module[key.substr(7, key.find('|') - 7)];
  }
  const std::map<std::string, int> expected = {
      {"app", 8},          {"event", 4},  {"image", 5},        {"menu", 22},  {"path", 8},
      {"resources", 1},    {"tray", 12},  {"webview", 5},      {"window", 28}, {"deep-link", 1},
      {"dialog", 3},       {"notification", 16}, {"opener", 2}, {"updater", 4}, {"(application)", 8},
  };
  EXPECT_EQ(per_module, expected);
}

// Every key gets the same list: a local context first, then one remote context per pattern in
// order. Each entry covers only the window "main", with no webviews and no scope.
TEST(AclGrants, EveryKeyHasTheGrantsOfTheMainWindow) {
  // The shipped settings: the https service, its www. host and its sub-domains; the
  // development server only in a build that asks for it.
  const std::string host = site_authority();
  std::vector<std::string> remote = {"https://" + host, "https://www." + host, "https://*." + host};
  // The two development origins are appended after the site's own patterns, in this order.
  if (lumoria::settings::dev_origins()) {
    remote.push_back("http://localhost:3000");
    remote.push_back("http://127.0.0.1:3000");
  }
  for (const auto& [key, list] : context().acl.allowed_grants) {
    SCOPED_TRACE(key);
    // The extra 1 is the local context at index 0.
    ASSERT_EQ(list.size(), remote.size() + 1);
    EXPECT_TRUE(list[0].context.is_local());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        ASSERT_FALSE(list[i].context.is_local());
        EXPECT_EQ(list[i].context.remote->source(), remote[i - 1]);
      }
      ASSERT_EQ(list[i].windows.size(), 1u);
      EXPECT_EQ(list[i].windows[0].source(), "main");
      EXPECT_TRUE(list[i].webviews.empty());
      EXPECT_FALSE(list[i].scope_id);
    }
  }
}

TEST(AclGrants, RemoteContextsFollowTheSiteOrigin) {
  const std::vector<std::string> dev = {"http://localhost:3000", "http://127.0.0.1:3000"};
  struct Case {
    std::string site;
    bool dev_origins;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://lumoria.app", false, {"https://lumoria.app", "https://www.lumoria.app", "https://*.lumoria.app"}},
      {"https://lumoria.app",
       true,
       {"https://lumoria.app", "https://www.lumoria.app", "https://*.lumoria.app", dev[0], dev[1]}},
      {"https://staging.lumoria.test:8443",
       false,
       {"https://staging.lumoria.test:8443", "https://www.staging.lumoria.test:8443",
        "https://*.staging.lumoria.test:8443"}},
      // A plain-http server keeps its scheme and port.
      {"http://localhost:3000", false, {"http://localhost:3000", "http://www.localhost:3000", "http://*.localhost:3000"}},
      {"http://localhost:3000",
       true,
       {"http://localhost:3000", "http://www.localhost:3000", "http://*.localhost:3000", dev[1]}},
      // An address has no www. host and no sub-domains.
      {"http://127.0.0.1:3000", false, {"http://127.0.0.1:3000"}},
      {"http://127.0.0.1:3000", true, {"http://127.0.0.1:3000", dev[0]}},
      {"https://10.1.2.3", false, {"https://10.1.2.3"}},
      {"https://0x7f.1", false, {"https://127.0.0.1"}},
      {"http://[::1]:8080", false, {R"(http://[\:\:1]:8080)"}},
  };
  // Each case parses its site and compares the full ordered pattern list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site + (c.dev_origins ? " with" : " without") + " development origins");
    auto site = shell::Url::parse(c.site);
    ASSERT_TRUE(site);
    EXPECT_EQ(lumoria::remote_grant_patterns(*site, c.dev_origins), c.expected);
  }
}

// For an IP-literal site, the single remote pattern admits any path, query and fragment on that
// exact origin. It rejects another host, and a port that merely starts with the same digits:
// appending "1" to the text turns port 3000 into 30001.
TEST(AclGrants, AnAddressSiteBuildsAndAdmitsItsOwnPagesOnly) {
  auto map = lumoria::load_manifest_map();
  ASSERT_TRUE(map);
  for (const char* text : {"http://127.0.0.1:3000", "http://[::1]:3000"}) {
    SCOPED_TRACE(text);
    auto site = shell::Url::parse(text);
    // The final false turns off the development origins, so the list is the local context plus one
    // remote.
    auto grants = lumoria::build_resolved_grants(*map, *site, false);
    ASSERT_TRUE(grants) << grants.error();
    const auto& list = grants->allowed_grants.at("updater_get_status");
    ASSERT_EQ(list.size(), 2u);
    const auto& remote = *list[1].context.remote;
    EXPECT_TRUE(remote.test(*shell::Url::parse(std::string(text) + "/fr/rooms?x#y")));
    EXPECT_FALSE(remote.test(*shell::Url::parse("http://localhost:3000/fr/rooms")));
    EXPECT_FALSE(remote.test(*shell::Url::parse(std::string(text) + "1/")));
  }
}

// Dotted IPv4 and bracketed IPv6 count as addresses. Names, the empty string, a bare number and
// dotted forms with extra or lettered labels do not.
TEST(AclGrants, IpAddressHosts) {
  for (const char* host : {"127.0.0.1", "10.0.0.255", "[::1]", "[2001:db8::1]"}) EXPECT_TRUE(lumoria::is_ip_address(host)) << host;
  for (const char* host : {"lumoria.app", "localhost", "1.2.3.4.example", "a1.2.3.4", "", "12345"})
    EXPECT_FALSE(lumoria::is_ip_address(host)) << host;
}

// Allow grants are the only generated rules: there are no denies and no per-command scopes, and
// the only global scope is opener's. That scope's allow list equals the allowed_scope of
// allow-default-urls, and its deny list is empty.
TEST(AclGrants, TheRestOfTheTable) {
  const auto& acl = context().acl;
  EXPECT_TRUE(acl.denied_grants.empty());
  EXPECT_TRUE(acl.command_scopes.empty());
  EXPECT_FALSE(acl.has_app_manifest);
  ASSERT_EQ(keys_of(acl.global_scopes), words("opener"));
  const auto& opener = acl.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, *acl.manifests.at("opener").permissions.at("allow-default-urls").allowed_scope);
  EXPECT_TRUE(opener.deny.empty());
}

TEST(AclGrants, AServiceOriginWithAPortKeepsIt) {
  auto map = lumoria::load_manifest_map();
  ASSERT_TRUE(map);
  auto grants = lumoria::build_resolved_grants(*map, *shell::Url::parse("https://staging.lumoria.test:8443"), false);
  ASSERT_TRUE(grants) << grants.error();
  const auto& list = grants->allowed_grants.at("pick_ad_image");
  EXPECT_EQ(list[3].context.remote->source(), "https://*.staging.lumoria.test:8443");
  EXPECT_TRUE(list[3].context.remote->test(*shell::Url::parse("https://a.staging.lumoria.test:8443/x")));
  // The port is part of the pattern, so the same sub-domain on the default https port does not
  // match.
  EXPECT_FALSE(list[3].context.remote->test(*shell::Url::parse("https://a.staging.lumoria.test/x")));
}

TEST(AclGrants, AHostIsMatchedAsLiteralText) {
  // A URL host may hold what URL patterns read as syntax (the configure check keeps such
  // an origin out of a build): it is matched as itself, never as a wildcard.
  auto map = lumoria::load_manifest_map();
  ASSERT_TRUE(map);
  // The host contains '*' and parentheses, and the URL parser must accept it for the grants to be
  // built.
  auto site = shell::Url::parse("https://a*b(c).test");
  ASSERT_TRUE(site);
  auto grants = lumoria::build_resolved_grants(*map, *site, false);
  ASSERT_TRUE(grants) << grants.error();
  // Index 1 is the first remote context, the site's own origin.
  const auto& remote = *grants->allowed_grants.at("pick_ad_image")[1].context.remote;
  EXPECT_TRUE(remote.test(*shell::Url::parse("https://a*b(c).test/x")));
  // If '*' acted as a wildcard it would absorb "xyz" and match; read literally, it does not.
  EXPECT_FALSE(remote.test(*shell::Url::parse("https://axyzbc.test/x")));
}

}  // namespace
