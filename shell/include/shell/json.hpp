#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses without throwing; nullopt when the text is not JSON.
inline std::optional<Json> parse_json(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Looks up an RFC 6901 pointer without throwing; nullptr when absent or malformed.
inline const Json* json_pointer(const Json& doc, const std::string& pointer) {
  try {
    Json::json_pointer p(pointer);
    if (!doc.contains(p)) return nullptr;
    return &doc.at(p);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
inline std::string to_json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace shell
