#pragma once
// Text helpers shared by the client's commands and rules: the one home of each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view bytes);

// `text` without the characters of Unicode's White_Space property at either end. Only
// whole, well-formed characters go: broken UTF-8 at an end stays as it is.
std::string_view trim_unicode_white_space(std::string_view text);

// The number written by `text` when it is a non-empty run of ASCII digits only (no sign,
// no white space) that fits 64 bits; otherwise nothing.
std::optional<std::uint64_t> parse_ascii_digits(std::string_view text);
// A Content-Length value: digits, optionally after one '+' ("+2048" is 2048); anything
// else (a sign alone, a minus, a space, a value past 64 bits) is no length.
std::optional<std::uint64_t> parse_length_value(std::string_view text);

// ASCII letter case, as protocols (schemes, header names, percent escapes) compare it:
// bytes other than A-Z and a-z are never changed or matched across.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Every occurrence of `from` (not empty) in `text` replaced by `to`, left to right; what
// `to` brings in is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The text of an operating-system error number as the client reports it:
// "<message> (os error <n>)".
std::string os_error_text(int code);

// Appends `s` escaped for the inside of a JSON string, as the JSON library writes it: the
// quote, the backslash and controls, nothing else (bytes from 0x80 pass as they are).
void append_json_escaped(std::string& out, std::string_view s);

}  // namespace shell
