/*
 * Turns text into Url objects by the standard's state machine and prints them back.
 * UrlParser::parse cleans the input, turns an optional base Url into a UrlRecord whose path is a
 * list of segments, then walks the input byte by byte, one State at a time, writing into a second
 * UrlRecord; to_url joins the segments back into the Url's fields. Hosts go through parse_host,
 * which picks the IPv6, opaque, IPv4 or domain form. Url's own members read the finished fields to
 * give href, origin and ports, while percent_encode and percent_decode work on plain strings.
 */
#include "shell/url.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "shell/text.hpp"

// The basic URL parser of the WHATWG URL Standard, without state overrides (we have no
// setters). Input is taken as bytes: UTF-8 sequences are percent-encoded byte by byte,
// which gives the standard's result for valid UTF-8. Hosts are ASCII only: there is no
// IDNA/punycode mapping, so a special URL whose host holds a non-ASCII character (raw or
// percent-encoded) is rejected, and "xn--" labels are taken as they are.

namespace shell {
namespace {

// Stands for positions outside the input; the parse loop visits the position just past the end, so
// states see this value there.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only valid on a hex digit; OR with 0x20 lowercases a letter, so 'B' gives 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

namespace set = percent_encode_set;

// -1: not special; 0: special without a default port (file).
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return 0;
  return -1;
}
bool special_scheme(std::string_view scheme) { return default_port(scheme) >= 0; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The drive letter must end the text or be followed by a slash, backslash, '?' or '#': "C:/x" and
// "C|" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Percent-encoded dots count in either case: "%2E" is a single dot, ".%2e" a double one.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// These bytes may not appear in any host; '%' is not among them, so opaque hosts keep their
// escapes.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains also refuse the other controls, DEL and '%', which has already been decoded by the time
// this runs.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// ---- IPv4 ----

constexpr std::uint64_t kTooBig = 1ull << 40;  // above any IPv4 limit; avoids overflow

// A "0x" or "0X" prefix selects hex and a leading 0 octal: "0x10" is 16, "010" is 8, "09" fails
// since 9 is not octal, and "0x" alone is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The value is clamped after every digit, so any long string ends at kTooBig, which every
    // limit in parse_ipv4 refuses.
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// Always returns at least one piece: "" gives one empty piece, "a..b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Decides by its last label, ignoring one trailing dot, whether a domain is read as IPv4:
// "1.2.3.4." and "foo.0x1" are, "example.com" is not.
bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  // A single trailing dot is dropped before counting, so "1.2.3.4." has four parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view s) {
  // compress holds the piece index where "::" appeared; pieces read after it are moved to the end
  // once the input is done.
  std::array<std::uint16_t, 8> address{};
  int piece = 0, compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  const auto bad = [] { return fail("invalid IPv6 address"); };

  // A leading ':' must be "::"; it leaves piece 0 zero and marks compression at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits go into one piece; after a fifth digit the next byte is neither ':'
    // nor '.' nor the end, which fails.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return bad();
          else v4 = v4 * 10 + n;
          if (v4 > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The swaps move the pieces read after the compression point to the end: "1::2" reads 1, 0, 2
    // into the first three slots and becomes 1, 0, 0, 0, 0, 0, 0, 2. Without "::" exactly eight
    // pieces are required.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // best_len starts at 1 so a single zero piece is never shortened, and the strict comparison
  // keeps the first of equal runs: 1, 0, 0, 2, 0, 0, 3, 4 prints as [1::2:0:0:3:4].
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At the start of the address the run prints as "::"; elsewhere the previous piece already
      // wrote one colon.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- hosts ----

Result<std::string> parse_host(std::string_view input, bool not_special) {
  // A bracketed host must also end in ']', and what lies between must be a complete IPv6 address,
  // so "[]" fails.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    // Opaque host: kept as written, controls and non-ASCII percent-encoded.
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host_char(c)) return fail("invalid host character");
      append_percent_encoded(out, c, set::c0_control);
    }
    return out;
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return fail("invalid international domain name");  // no IDNA here
    if (forbidden_domain_char(b)) return fail("invalid domain character");
    c = ascii_lower(c);
  }
  if (domain.empty()) return fail("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

// Internal record while parsing: the path kept as segments.
struct UrlRecord {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  bool opaque = false;
  std::string opaque_path;
  std::optional<std::string> query, fragment;

  bool special() const { return special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// Moves data between Url's private fields and UrlRecord, and holds the parser that works on the
// record.
class UrlParser {
 public:
  static UrlRecord from_url(const Url& u) {
    UrlRecord r;
    r.scheme = u.scheme_;
    r.username = u.username_;
    r.password = u.password_;
    if (u.has_host_) r.host = u.host_;
    r.port = u.port_;
    r.opaque = u.opaque_path_;
    if (u.opaque_path_) {
      r.opaque_path = u.path_;
    } else if (!u.path_.empty()) {
      // The stored path starts with '/', which is dropped before splitting: "/a/b" gives "a" and
      // "b", "/" one empty segment, an empty path none.
      for (auto seg : split(std::string_view(u.path_).substr(1), '/')) r.path.emplace_back(seg);
    }
    r.query = u.query_;
    r.fragment = u.fragment_;
    return r;
  }

  static Url to_url(UrlRecord&& r) {
    Url u;
    u.scheme_ = std::move(r.scheme);
    u.username_ = std::move(r.username);
    u.password_ = std::move(r.password);
    u.has_host_ = r.host.has_value();
    if (r.host) u.host_ = std::move(*r.host);
    u.port_ = r.port;
    u.opaque_path_ = r.opaque;
    if (r.opaque) {
      u.path_ = std::move(r.opaque_path);
    } else {
      // Each segment is written after a slash, so segments "a" and "" give "/a/".
      for (auto& seg : r.path) u.path_ += "/" + seg;
    }
    u.query_ = std::move(r.query);
    u.fragment_ = std::move(r.fragment);
    return u;
  }

  static Result<Url> parse(std::string_view raw, const Url* base_url);
};

namespace {
// One state per step of the standard's parser; each case in parse looks at one byte and may switch
// state.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};
}  // namespace

Result<Url> UrlParser::parse(std::string_view raw, const Url* base_url) {
  // Trim leading/trailing C0 controls and spaces, then drop every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  std::optional<UrlRecord> base_rec;
  if (base_url) base_rec = from_url(*base_url);
  const UrlRecord* base = base_rec ? &*base_rec : nullptr;

  UrlRecord url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // The position is signed so a state can step back before the first byte; p of -1 reads as kEof,
  // and the loop's increment then resumes at 0.
  const auto n = static_cast<long>(in.size());
  long p = 0;
  auto at = [&](long i) { return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof; };
  // The bytes after the current one, empty at or past the end.
  auto remaining = [&]() { return p + 1 <= n ? std::string_view(in).substr(static_cast<std::size_t>(p + 1)) : std::string_view(); };

  // Each pass handles the byte at p and then advances; a state that wants its successor to see the
  // same byte first steps p back by one. The loop ends once the position just past the end has
  // been handled, and stepping back there hands EOF to the next state as well.
  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          // For "foo:/bar" the slash is skipped here before PathOrAuthority; "mailto:x" has no
          // slash after the colon and gets an opaque path.
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // A character that cannot be in a scheme means there was none, so the whole input is
          // read again from its first byte as a relative reference.
          p = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        // Without a base, or with an opaque one, only a fragment can be resolved: "#x" against
        // "mailto:a" gives "mailto:a#x".
        if (!base || (base->opaque && c != '#')) return fail("relative URL without a base");
        if (base->opaque && c == '#') {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        // A leading slash, or backslash in special URLs, keeps only the base's scheme and, unless
        // an authority follows, its host; anything else starts from a copy of the base.
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Missing slashes are tolerated: "http:example.com" without a base still reads example.com
        // as the host.
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                   set::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, so "[::1]:80" splits only at the colon
        // after ']'.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !url.special());
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !url.special());
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              if (value > 65535) return fail("invalid port number");
            }
            auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::File:
        url.scheme = "file";
        // A file URL always has a host, empty unless one is given or taken from the base.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A relative reference that starts with a drive letter replaces the whole base path
            // instead of its last segment: "C|/x" against a file base gives the path "/C:/x".
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))))
              url.shorten_path();
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the drive letter becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // A special URL always gets a path, and one leading slash or backslash is consumed here;
        // for other URLs "?" and "#" start at once, and at the end the path stays empty.
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // A segment ends at a slash, '?', '#' or the end. ".." pops a segment and "." is
          // dropped; when neither is followed by a slash an empty segment is added so the path
          // ends in '/': "/a/b/.." gives "/a/", "/a/./b" gives "/a/b".
          if (is_double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // The first segment of a file path written "C|" is stored as "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(buffer, static_cast<unsigned char>(c), set::path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so it survives re-parsing.
          auto rest = remaining();
          url.opaque_path += (!rest.empty() && (rest[0] == '?' || rest[0] == '#')) ? "%20" : " ";
        } else if (c != kEof) {
          append_percent_encoded(url.opaque_path, static_cast<unsigned char>(c), set::c0_control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // The encode set depends on whether the scheme is special; everything up to a '#'
          // becomes the query.
          append_percent_encoded(*url.query, static_cast<unsigned char>(c), url.special() ? set::special_query : set::query);
        }
        break;

      case State::Fragment:
        // Everything after the first '#', later '#' included, belongs to the fragment.
        if (c != kEof) append_percent_encoded(*url.fragment, static_cast<unsigned char>(c), set::fragment);
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return to_url(std::move(url));
}

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

std::string percent_encode(std::string_view text, PercentEncodeSet in_set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_percent_encoded(out, static_cast<unsigned char>(c), in_set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, anything else is copied as it is: "%41"
    // gives "A", while "%zz" and a trailing "%4" stay.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::uint16_t Url::port_or_default() const {
  // An explicit port is returned as stored; otherwise http and ws give 80, https and wss 443, ftp
  // 21, and file and non-special schemes 0.
  if (port_) return *port_;
  int d = default_port(scheme_);
  return d > 0 ? static_cast<std::uint16_t>(d) : 0;
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (has_host_) {
    out += "//";
    // Userinfo is written only when one of its parts is non-empty, and the colon only with a
    // password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Keeps a path starting with an empty segment from reading as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace shell
