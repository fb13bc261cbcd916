#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses without throwing; nullopt when the text is not JSON.
inline std::optional<Json> parse_json(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// How deep arrays and objects may nest in JSON from outside (a page's call arguments, an
// update server's answers, the files the client keeps): the JSON library copies, compares,
// writes and frees values recursively, so an unbounded depth would be a stack overflow.
// Real documents are a few levels deep. Every reader of such JSON checks this one bound
// with check_json_depth before it parses.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Fails with "JSON nested deeper than 128 levels" when an array or object of a JSON text
// lies deeper than kMaxJsonDepth levels (a scalar is at depth 0). One pass over the text,
// before any parser builds anything; strings and their escapes are skipped; the text
// need not be valid JSON.
inline Status check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return ok();
}

// Parses JSON from outside: fails with check_json_depth's text before anything is built,
// or with "not a JSON text".
inline Result<Json> parse_json_bounded(std::string_view text) {
  if (auto depth = check_json_depth(text); !depth) return fail(depth.error());
  auto value = parse_json(text);
  if (!value) return fail("not a JSON text");
  return std::move(*value);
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
