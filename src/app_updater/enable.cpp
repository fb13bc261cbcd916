#include "app_updater/enable.hpp"

#include <optional>

#include "shell/config.hpp"
#include "shell/json.hpp"

namespace lumoria::app_updater {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at the start of `s`; nullopt when there is none.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b >> 6) != 2) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return std::make_pair(c, len);
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  for (;;) {
    auto cp = decode(text);
    if (!cp || !is_white_space(cp->first)) break;
    text.remove_prefix(cp->second);
  }
  for (;;) {
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) >> 6) == 2 && text.size() - start < 3) --start;
    if (start == 0) break;
    --start;
    auto cp = decode(text.substr(start));
    if (!cp || start + cp->second != text.size() || !is_white_space(cp->first)) break;
    text.remove_suffix(cp->second);
  }
  return text;
}

bool updater_configured(const shell::AppHandle& app) {
  auto json = shell::config_to_json(app.config());
  if (!json) return false;
  std::string key;
  if (const shell::Json* k = shell::json_pointer(*json, "/plugins/updater/pubkey"); k && k->is_string())
    key = k->get<std::string>();
  bool key_counts = !trim_unicode_white_space(key).empty();
  const shell::Json* e = shell::json_pointer(*json, "/plugins/updater/endpoints");
  bool endpoints_count = e && e->is_array() && !e->empty();
  return key_counts && endpoints_count;
}

}  // namespace lumoria::app_updater
