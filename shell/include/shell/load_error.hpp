#pragma once
// The page a window shows in place of a page that could not be loaded, or that stopped
// when the engine's process showing it ended: what happened, the address, and Retry (a
// link to the address).
#include <string>
#include <string_view>

namespace shell {

// ProxyUnreachable: the proxy the desktop names did not take the connection;
// TunnelRefused: it took it and would not connect on to the host. ProcessCrashed,
// ProcessOutOfMemory: the process that showed the page ended (it crashed, was killed, or
// was stopped for the memory it used).
enum class LoadFailure {
  NoNetwork,
  NameNotFound,
  Refused,
  Tls,
  TimedOut,
  ProxyUnreachable,
  TunnelRefused,
  Other,
  ProcessCrashed,
  ProcessOutOfMemory,
};

// Where the page is shown: on the local origin, so that it is the client's own page.
inline constexpr std::string_view kLoadErrorPath = "/load-error";

// One sentence naming what failed; `detail` is the engine's text, used for Other.
std::string load_failure_text(LoadFailure failure, std::string_view host, std::string_view detail);

// The whole page for a failed load of `url`; everything from outside is escaped. With
// `detail_pending` its sentence is left out, for load_error_detail_script to fill in once
// known (whether a proxy stood between is learnt after the page must be shown).
std::string load_error_html(LoadFailure failure, std::string_view url, std::string_view host,
                            std::string_view detail, bool detail_pending = false);

// A script that puts the sentence into the error page the window shows, and does nothing
// in any other document.
std::string load_error_detail_script(LoadFailure failure, std::string_view host, std::string_view detail);

}  // namespace shell
