// A page message through the gate: a command key, a line feed, the calling document's
// URL, a line feed, a flags byte (bit 0: the document's origin is the next line, else
// bit 3: the URL's own origin, else opaque; bit 1: another window, bit 2: another
// webview), then the JSON arguments. Nothing may crash, overflow the stack or hang;
// the gate's memory must decide as the rule does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/gate.hpp"
#include "shell/json.hpp"

namespace {

shell::RemoteUrlPattern pattern(const char* text) {
  auto p = shell::RemoteUrlPattern::parse(text);
  if (!p) std::abort();  // the harness's own patterns always parse
  return *p;
}

shell::PermissionTable make_table() {
  shell::PermissionTable t;
  std::vector<shell::CommandGrant> grants;
  shell::CommandGrant local;
  local.windows.push_back(*shell::LabelPattern::parse("main"));
  grants.push_back(local);
  for (const char* p : {"https://lumoria.app", "https://*.lumoria.app", "http://localhost:3000"}) {
    shell::CommandGrant g = local;
    g.context.remote = pattern(p);
    grants.push_back(g);
  }
  shell::CommandGrant globbed;
  globbed.webviews.push_back(*shell::LabelPattern::parse("w[0-9]*"));
  globbed.context.remote = pattern("https://*.example/app/*");
  grants.push_back(globbed);
  for (const char* key : {"plugin:window|title", "plugin:event|listen", "pick_ad_image", "updater_get_status"})
    t.allowed_grants.emplace(key, grants);
  return t;
}

const shell::PermissionTable& table() {
  static const shell::PermissionTable t = make_table();
  return t;
}

std::string_view next_line(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view command = next_line(in);
  std::string_view url = next_line(in);
  unsigned flags = in.empty() ? 0 : static_cast<unsigned char>(in.front());
  std::string_view payload = in.empty() ? in : in.substr(1);

  // The document's origin: opaque, the URL's own, or a line of the input (another origin).
  std::string origin = "null";
  if (flags & 1) {
    origin = std::string(next_line(payload));
  } else if (flags & 8) {
    if (auto u = shell::Url::parse(url)) origin = u->scheme() == "lumoria-shell" ? "lumoria-shell://" + u->host() : u->origin();
  }
  // The arguments as the backend reads them: bounded, then copied and written as the
  // handlers do.
  if (auto value = shell::parse_json_bounded(payload)) {
    shell::Json copy = *value;
    (void)shell::to_json_text(copy);
  }

  static shell::GateMemo memo;
  shell::GateCall call{command, url, origin, (flags & 2) ? "other" : "main", (flags & 4) ? "w7" : "main"};
  const shell::Admission remembered = *memo.admit(table(), call);
  shell::Admission fresh = shell::admit(table(), call, shell::CallingPage::of(url, call.document_origin));
  if (remembered.route != fresh.route || remembered.refusal != fresh.refusal || remembered.command != fresh.command ||
      remembered.plugin != fresh.plugin || remembered.grants != fresh.grants)
    std::abort();
  // No call from a page of no origin, or whose URL is not of its document's origin, is let
  // through by a grant.
  if (!fresh.grants.empty()) {
    auto u = shell::Url::parse(url);
    if (origin == "null" || !u || u->href().rfind(origin + "/", 0) != 0) std::abort();
  }
  return 0;
}
