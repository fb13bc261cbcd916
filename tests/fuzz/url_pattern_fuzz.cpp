// Pattern parsing and matching over arbitrary text: a pattern, a line feed, a URL, a
// line feed, a label. Nothing may crash or hang; results are not checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/url_pattern.hpp"
#include "shell/acl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view pattern = in.substr(0, in.find('\n'));
  std::string_view rest = pattern.size() < in.size() ? in.substr(pattern.size() + 1) : std::string_view();
  std::string_view url_text = rest.substr(0, rest.find('\n'));
  std::string_view label = url_text.size() < rest.size() ? rest.substr(url_text.size() + 1) : std::string_view();

  namespace up = shell::urlpattern;
  (void)up::parse_constructor_string(pattern);
  for (std::size_t c = 0; c < up::kComponents; ++c) {
    if (auto m = up::compile_component(pattern, static_cast<up::Component>(c), c == up::Pathname)) {
      (void)m->matches(url_text);
    }
  }
  auto url = shell::Url::parse(url_text);
  if (auto p = shell::RemoteUrlPattern::parse(pattern); p && url) (void)p->test(*url);

  if (auto glob = shell::LabelPattern::parse(pattern)) (void)glob->matches(label);
  shell::PermissionScope scope;
  scope.allow.push_back(shell::Json{{"url", std::string(pattern)}});
  scope.deny.push_back(shell::Json{{"url", std::string(label)}});
  (void)shell::scope_allows_url(scope, url_text);
  return 0;
}
