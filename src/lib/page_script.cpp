/*
 * Joins two embedded scripts, the OAuth redirect rewriter and then the desktop page API, into the
 * main window's init script. Every origin token in it is replaced with the site origin as JSON
 * text.
 */
#include "lib/page_script.hpp"

#include <cstddef>
#include <string_view>

#include "lumoria/settings.hpp"
#include "shell/json.hpp"
#include "shell/text.hpp"

extern const unsigned char page_js_oauth_redirect_rewriter[];
extern const std::size_t page_js_oauth_redirect_rewriter_size;
extern const unsigned char page_js_desktop_page_api[];
extern const std::size_t page_js_desktop_page_api_size;

namespace lumoria {

namespace {

constexpr std::string_view kOriginToken = "__LUMORIA_APP_ORIGIN__";

std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string page_init_script() {
  std::string script(text(page_js_oauth_redirect_rewriter, page_js_oauth_redirect_rewriter_size));
  // The newline keeps the last line of the first script from running into the second; nothing is
  // added when the first script is empty.
  if (!script.empty() && script.back() != '\n') script += '\n';
  script += text(page_js_desktop_page_api, page_js_desktop_page_api_size);
  const std::string origin = shell::to_json_text(shell::Json(std::string(settings::site_origin())));
  shell::replace_all(script, kOriginToken, origin);
  return script;
}

}  // namespace lumoria
