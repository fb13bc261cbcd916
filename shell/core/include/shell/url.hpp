#pragma once
// A URL after the WHATWG URL Standard, for the schemes the client meets
// (http, https, file, lumoria and other non-special schemes).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

class Url {
 public:
  // Parses an absolute URL, or a relative one against `base`. The error is a display text.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& scheme() const { return scheme_; }     // lower case, without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& host() const { return host_; }         // empty when there is none
  bool has_host() const { return has_host_; }
  std::optional<std::uint16_t> port() const { return port_; }  // absent when default or none
  std::uint16_t port_or_default() const;                      // 0 when the scheme has no default
  const std::string& path() const { return path_; }         // serialized path ("/a/b", or an opaque path)
  const std::optional<std::string>& query() const { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'
  bool is_special() const;

  std::string origin() const;  // "scheme://host[:port]", or "null" for opaque origins
  std::string href() const;    // the serialization
  bool operator==(const Url& o) const { return href() == o.href(); }

 private:
  std::string scheme_, username_, password_, host_, path_;
  bool has_host_ = false;
  bool opaque_path_ = false;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> query_, fragment_;
  friend class UrlParser;
};

// ---------------------------------------------------------------- percent-encoding

// A percent-encode set of the URL Standard: whether a byte is written as "%XX".
using PercentEncodeSet = bool (*)(unsigned char);

namespace percent_encode_set {
constexpr bool c0_control(unsigned char c) { return c < 0x20 || c > 0x7E; }
constexpr bool fragment(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
constexpr bool query(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
constexpr bool special_query(unsigned char c) { return query(c) || c == '\''; }
constexpr bool path(unsigned char c) { return query(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
constexpr bool userinfo(unsigned char c) {
  return path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}
}  // namespace percent_encode_set

// Appends `c`, as "%XX" (upper-case hex) when `in_set` holds it.
inline void append_percent_encoded(std::string& out, unsigned char c, PercentEncodeSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}
// Every byte of `text` through append_percent_encoded.
std::string percent_encode(std::string_view text, PercentEncodeSet in_set);
// Each "%" followed by two hex digits becomes the byte they write; anything else stays.
std::string percent_decode(std::string_view text);

}  // namespace shell
