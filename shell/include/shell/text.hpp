#pragma once
// Text helpers shared by the client's commands and rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// `text` without the characters of Unicode's White_Space property at either end. Only
// whole, well-formed characters go: broken UTF-8 at an end stays as it is.
std::string_view trim_unicode_white_space(std::string_view text);

// The number written by `text` when it is a non-empty run of ASCII digits only (no sign,
// no white space) that fits 64 bits; otherwise nothing.
std::optional<std::uint64_t> parse_ascii_digits(std::string_view text);
// A Content-Length value: digits, optionally after one '+' ("+2048" is 2048); anything
// else (a sign alone, a minus, a space, a value past 64 bits) is no length.
std::optional<std::uint64_t> parse_length_value(std::string_view text);

// Appends `s` escaped for the inside of a JSON string, as the JSON library writes it: the
// quote, the backslash and controls, nothing else (bytes from 0x80 pass as they are).
void append_json_escaped(std::string& out, std::string_view s);

}  // namespace shell
