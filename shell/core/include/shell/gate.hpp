#pragma once
// The admission rule of one page call, apart from the application that runs it: which
// page called (local, remote, or of no origin), which grants admit the key from there,
// and where an admitted call goes.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/url.hpp"

namespace shell {

struct GateCall {
  std::string_view command;  // the command key as the page sent it
  std::string_view page_url;         // the calling document's URL, from the engine
  std::string_view document_origin;  // its serialized security origin; "null" when opaque
  std::string_view window_label;
  std::string_view webview_label;
};

struct Admission {
  enum class Route { Plugin, App, Refused };
  Route route = Route::Refused;
  std::string plugin;   // Route::Plugin: the plugin's name
  std::string command;  // the command name: for a plugin the part after '|', else the key
  std::vector<const CommandGrant*> grants;  // what admitted the call, in list order, into the table
  std::string refusal;  // Route::Refused: "Command {} not allowed by ACL" (shell/call_bounds.hpp)
  std::string origin;   // the calling page's origin; "null" when it has none
};

// What the gate knows of a calling page: its URL parsed once, and whether it is local.
struct CallingPage {
  std::optional<Url> url;  // absent: no origin of any grant (opaque, or not a URL)
  bool local = false;
  // A page of no origin unless the URL and the document's security origin name the
  // same origin: an opaque document, or a URL that is not its document's (about:blank,
  // srcdoc, blob:, data:, a URL that does not parse).
  static CallingPage of(std::string_view page_url, std::string_view document_origin);
  PageOrigin origin() const;
};

// Whether `url` belongs to the serialized origin `origin` as the engine writes it
// ("scheme://host[:port]", the default port left out), for the schemes a grant can name.
bool url_has_origin(const Url& url, std::string_view origin);

// The rule itself, without memory.
Admission admit(const PermissionTable& table, const GateCall& call, const CallingPage& page);

// The rule with a memory per window: the last calling page's parsed URL and the
// admissions of the keys it called. A decision is a function of the call's page URL,
// document origin, labels and key over a table that never changes, so a memo is only used
// for the same page text and labels; any other page replaces the window's memo. A key
// past the name bound is refused without it and never kept, so the memo holds at most
// kMaxWindows × kMaxKeys keys of at most kMaxCommandName bytes, each with its admission. Not
// thread-safe: the caller holds the table's lock. An admission handed out stays valid
// for as long as its holder keeps it, whatever the memo forgets meanwhile.
class GateMemo {
 public:
  std::shared_ptr<const Admission> admit(const PermissionTable& table, const GateCall& call);
  // The bytes of the keys and refusal texts it keeps.
  std::size_t kept_text_bytes() const;

 private:
  struct Window {
    std::string page_url;
    std::string origin;
    std::string webview;
    CallingPage page;
    std::map<std::string, std::shared_ptr<const Admission>, std::less<>> decisions;
  };
  static constexpr std::size_t kMaxWindows = 16;
  static constexpr std::size_t kMaxKeys = 256;  // per page; the table has fewer
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace shell
