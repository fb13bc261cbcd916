// The HTTP client's proxy lookup through GIO's default proxy resolver: the same
// settings the web view's network stack reads (the desktop's proxy settings, PAC,
// or the proxy environment variables, whichever the resolver on this system uses).
#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk.hpp"
#include "shell/http.hpp"

namespace shell::gtk {

namespace {

// GIO's proxy URL in the form libcurl reads; nullopt for a kind libcurl cannot use.
std::optional<std::string> curl_proxy(std::string_view proxy) {
  auto scheme_end = proxy.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = proxy.substr(0, scheme_end);
  std::string_view rest = proxy.substr(scheme_end);
  // GIO's SOCKS proxies pass the host name on; so does libcurl's "h" form.
  if (scheme == "socks" || scheme == "socks5") return "socks5h" + std::string(rest);
  if (scheme == "socks4a") return "socks4a" + std::string(rest);
  if (scheme == "socks4") return "socks4" + std::string(rest);
  if (scheme == "http" || scheme == "https") return std::string(proxy);
  return std::nullopt;
}

std::optional<std::string> lookup_proxy(const std::string& url) {
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
  if (!proxies) {
    // No answer (a PAC script that failed, say): go direct, as the web view does.
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::optional<std::string> chosen;
  for (gchar** p = proxies; *p; ++p) {
    if (std::string_view(*p) == "direct://") break;
    if ((chosen = curl_proxy(*p))) break;
  }
  g_strfreev(proxies);
  return chosen;
}

}  // namespace

void use_desktop_proxy_settings() { http::set_proxy_lookup(&lookup_proxy); }

}  // namespace shell::gtk
