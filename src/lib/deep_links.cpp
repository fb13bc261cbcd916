#include "lib/deep_links.hpp"

#include "lib/desktop.hpp"
#include "lumoria/settings.hpp"

namespace lumoria {

shell::Result<std::vector<std::string>> parse_url_list(std::string_view text) {
  // The JSON reader skips a byte-order mark and stops at a NUL byte; neither belongs in
  // the payload, and text after a NUL would otherwise go unchecked.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos)
    return shell::fail("expected a JSON array of URLs");
  // Strict parsing: trailing text other than space, tab, LF and CR is an error.
  auto value = shell::parse_json(text);
  if (!value) return shell::fail("the URL list is not valid JSON");
  if (!value->is_array()) return shell::fail("expected a JSON array of URLs");
  std::vector<std::string> urls;
  urls.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) return shell::fail("expected a URL string in the list");
    const auto& text_url = element.get_ref<const std::string&>();
    if (auto url = shell::Url::parse(text_url); !url) return shell::fail("invalid URL in the list: " + url.error());
    urls.push_back(text_url);
  }
  return urls;
}

std::optional<std::string> deep_link_to_https(const shell::Url& url) {
  if (url.scheme() != "lumoria") return std::nullopt;
  // Only path and query are taken, so a link can never leave the service's origin.
  const std::string& path = url.path();
  std::string address(settings::site_origin());
  if (path.empty() || path.front() != '/') address += '/';
  address += path;
  if (const auto& query = url.query()) {
    address += '?';
    address += *query;
  }
  return address;
}

void handle_deep_links(const shell::AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& text : urls) {
    auto link = shell::Url::parse(text);
    if (!link) continue;
    auto address = deep_link_to_https(*link);
    if (!address) continue;
    auto window = app.get_window_by_label(kMainWindow);
    if (!window) continue;
    (void)window->show();
    auto target = shell::Url::parse(*address);
    if (!target) continue;
    if (!window->navigate(*target)) continue;
    (void)window->focus();
  }
}

void on_deep_link_url(const shell::AppHandle& app, const shell::Event& event) {
  auto urls = parse_url_list(event.payload);
  if (!urls) return;
  handle_deep_links(app, *urls);
}

}  // namespace lumoria
