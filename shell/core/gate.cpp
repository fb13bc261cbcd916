// The admission rule of a page call and its per-window memory.
#include "shell/gate.hpp"

#include "shell/bridge.hpp"
#include "shell/call_bounds.hpp"

namespace shell {

Result<Url> window_start_url(const WindowEntry& entry) {
  if (auto absolute = Url::parse(entry.url); absolute && absolute->scheme() != kLocalScheme) return absolute;
  std::string path = entry.url;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return Url::parse(std::string(kLocalScheme) + "://" + std::string(kLocalHost) + path);
}

bool is_local_page(const Url& page) {
  // The scheme and host of the local origin, whatever the port: only our own scheme
  // handler ever answers that scheme. (Its base URL is the origin itself, so the
  // same-scheme-host-port test is covered by this one.)
  if (page.scheme() == kLocalScheme && page.host() == kLocalHost) return true;
  // <protocol>.localhost on the local scheme, for protocols registered with the shell.
  constexpr std::string_view suffix = ".localhost";
  const std::string& host = page.host();
  if (page.scheme() == kLocalScheme && host.size() > suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string_view name(host.data(), host.size() - suffix.size());
    if (name == kLocalScheme) return true;
  }
  return false;
}

bool url_has_origin(const Url& url, std::string_view origin) {
  if (url.is_special()) {
    std::string own = url.origin();
    return own != "null" && own == origin;
  }
  // A scheme of the shell's own (its local pages), whose origins the engine writes as
  // scheme://host[:port] like a special scheme's. Other non-special URLs (about:, data:,
  // blob:) have no host and never match.
  if (!url.has_host() || url.host().empty() || url.scheme() != kLocalScheme) return false;
  std::string own = url.scheme() + "://" + url.host();
  if (url.port()) own += ":" + std::to_string(*url.port());
  return own == origin;
}

CallingPage CallingPage::of(std::string_view page_url, std::string_view document_origin) {
  CallingPage page;
  // A document with an opaque origin (a sandboxed frame), or whose URL is not of its own
  // origin, is a page of no origin: remote with no URL, so that no grant matches it.
  if (document_origin == "null") return page;
  auto u = Url::parse(page_url);
  if (!u || !url_has_origin(*u, document_origin)) return page;
  page.url = std::move(*u);
  page.local = is_local_page(*page.url);
  return page;
}

PageOrigin CallingPage::origin() const {
  PageOrigin o;
  if (!local) o.remote = url;
  return o;
}

Admission admit(const PermissionTable& table, const GateCall& call, const CallingPage& page) {
  Admission a;
  // No grant names a key this long: refused before anything is looked up.
  if (call.command.size() > kMaxCommandName) {
    a.refusal = refusal_text(call.command);
    return a;
  }
  a.origin = page.local ? std::string(kLocalScheme) + "://" + std::string(kLocalHost)
             : page.url ? page.url->origin()
                        : "null";
  std::vector<const CommandGrant*> grants;
  // A page whose URL does not parse is remote with no URL: no remote grant matches it.
  if (page.local || page.url) {
    grants = matching_grants(table, call.command, call.window_label, call.webview_label, page.origin());
  }
  const bool granted = !grants.empty();

  constexpr std::string_view prefix = "plugin:";
  std::string_view key = call.command;
  if (key.substr(0, prefix.size()) == prefix) {
    std::string_view rest = key.substr(prefix.size());
    auto bar = rest.find('|');
    // The grant test comes before the plugin lookup. (This shell has no internal
    // channel-data command that would be exempt from it.)
    if (!granted) {
      a.refusal = refusal_text(key);
      return a;
    }
    a.route = Admission::Route::Plugin;
    a.plugin = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) {
      std::string_view tail = rest.substr(bar + 1);
      a.command = std::string(tail.substr(0, tail.find('|')));
    }
    a.grants = std::move(grants);
    return a;
  }
  // An application command: local pages need no grant unless the application has a
  // manifest of its own.
  if (!(page.local && !table.has_app_manifest) && !granted) {
    a.refusal = refusal_text(key);
    return a;
  }
  a.route = Admission::Route::App;
  a.command = std::string(key);
  a.grants = std::move(grants);
  return a;
}

std::shared_ptr<const Admission> GateMemo::admit(const PermissionTable& table, const GateCall& call) {
  // Such a key is neither kept nor lets its page replace the window's memo.
  if (call.command.size() > kMaxCommandName)
    return std::make_shared<const Admission>(shell::admit(table, call, CallingPage{}));
  auto it = windows_.find(call.window_label);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxWindows) windows_.clear();
    it = windows_.emplace(std::string(call.window_label), Window{}).first;
    it->second.page_url = std::string(call.page_url);
    it->second.origin = std::string(call.document_origin);
    it->second.webview = std::string(call.webview_label);
    it->second.page = CallingPage::of(call.page_url, call.document_origin);
  } else if (it->second.page_url != call.page_url || it->second.origin != call.document_origin ||
             it->second.webview != call.webview_label) {
    // Another document or frame: nothing of the last one's memo applies.
    Window& w = it->second;
    w.page_url.assign(call.page_url);
    w.origin.assign(call.document_origin);
    w.webview.assign(call.webview_label);
    w.page = CallingPage::of(call.page_url, call.document_origin);
    w.decisions.clear();
  }
  Window& w = it->second;
  auto d = w.decisions.find(call.command);
  if (d != w.decisions.end()) return d->second;
  if (w.decisions.size() >= kMaxKeys) w.decisions.clear();
  auto made = std::make_shared<const Admission>(shell::admit(table, call, w.page));
  w.decisions.emplace(std::string(call.command), made);
  return made;
}

std::size_t GateMemo::kept_text_bytes() const {
  std::size_t n = 0;
  for (const auto& [label, w] : windows_)
    for (const auto& [key, a] : w.decisions) n += key.size() + a->refusal.size();
  return n;
}

}  // namespace shell
