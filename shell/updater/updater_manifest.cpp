// The release manifest reader, the platform choice and the endpoint version text.
#include <array>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "shell/json.hpp"
#include "shell/updater_manifest.hpp"
#include "shell/url.hpp"

namespace shell {

// ---------------------------------------------------------------- platform

std::optional<InstallerType> parse_installer_type(std::string_view name) {
  // Matches only these exact lowercase names; any other spelling, case or surrounding space yields
  // nullopt.
  if (name == "deb") return InstallerType::Deb;
  if (name == "rpm") return InstallerType::Rpm;
  if (name == "appimage") return InstallerType::AppImage;
  if (name == "msi") return InstallerType::Msi;
  if (name == "nsis") return InstallerType::Nsis;
  return std::nullopt;
}

// Inverse of parse_installer_type for each of the five types, so every name round-trips; an absent
// type reads as "unknown".
std::string_view installer_type_name(std::optional<InstallerType> type) {
  if (!type) return "unknown";
  switch (*type) {
    case InstallerType::Deb: return "deb";
    case InstallerType::Rpm: return "rpm";
    case InstallerType::AppImage: return "appimage";
    case InstallerType::Msi: return "msi";
    case InstallerType::Nsis: return "nsis";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string_view update_target() { return "linux"; }

// Chosen at compile time from the compiler's predefined macros, so the answer is fixed per build;
// an architecture not listed stops the build instead of sending a guessed name.
std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  // Only 64-bit RISC-V is named; a 32-bit RISC-V build falls through to the error.
  return "riscv64";
#else
#error "unknown architecture for the update server"
#endif
}

// ---------------------------------------------------------------- JSON reading

namespace {

// A JSON value as written: members in document order, duplicates kept.
struct Node {
  // Only the field that matches kind carries meaning; the others keep their defaults.
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object } kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;        // array elements, or object member values
  // Empty for arrays; for objects keys[k] names items[k], so a repeated name stays as a separate
  // entry.
  std::vector<std::string> keys;  // object member names, parallel to `items`
};

// The one parse of an answer, after the nesting bound's scan (the tree's teardown
// recurses).
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Set when a value completes with no open container, that is, for the top-level value.
  std::optional<Node> root;
  std::string error;

  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Int;
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Uint;
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.f = v;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return add(Node{}); }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  // Names wait on keys_ until their value is added. A nested object pushes and pops its own names
  // above the outer one, so the outer name is back on top when the inner object closes.
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse stop and return false; the message is kept for read_tree.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool open(Node::Kind kind) {
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  // Pops the finished container and attaches it to its parent; the parser's balanced start and end
  // events keep stack_ non-empty here.
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(n));
  }
  // Attaches a finished value to the open container, or makes it the root; inside an object it
  // takes the newest waiting name.
  bool add(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (stack_.back().kind == Node::Kind::Object) {
      stack_.back().keys.push_back(std::move(keys_.back()));
      stack_.back().items.push_back(std::move(n));
      keys_.pop_back();
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }
  std::vector<Node> stack_;
  std::vector<std::string> keys_;
};

// Bounds the nesting first, then builds the tree. A thrown library exception and a false return
// both become an error; the false return carries the parse_error text, or "invalid JSON" when none
// was given.
Result<Node> read_tree(std::string_view text) {
  if (auto depth = check_json_depth(text); !depth) return fail(depth.error());
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!ok || !builder.root) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(*builder.root);
}

// The tree as a JSON value, its strings moved out. A name given twice keeps its last
// value, as the JSON library's own parser does.
Json to_json(Node&& n) {
  // Rebuilds a library value recursively from the tree, moving strings, names and children out, so
  // n is left emptied.
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::Int: return n.i;
    case Node::Kind::Uint: return n.u;
    case Node::Kind::Float: return n.f;
    case Node::Kind::String: return std::move(n.s);
    case Node::Kind::Array: {
      Json a = Json::array();
      auto& items = a.get_ref<Json::array_t&>();
      items.reserve(n.items.size());
      for (auto& item : n.items) items.push_back(to_json(std::move(item)));
      return a;
    }
    case Node::Kind::Object: {
      Json o = Json::object();
      auto& members = o.get_ref<Json::object_t&>();
      // operator[] assigns over an earlier member of the same name, so {"a":1,"a":2} yields
      // {"a":2}.
      for (std::size_t k = 0; k < n.keys.size(); ++k) members[std::move(n.keys[k])] = to_json(std::move(n.items[k]));
      return o;
    }
  }
  return nullptr;
}

// Renders a value for error messages. An Int 5 gives "integer `5`" and a Float 0.5 gives "floating
// point `0.5`" through %g. A string is shown JSON-quoted with its escapes, and containers by kind
// only.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Node::Kind::Uint: return "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", n.f);
      return std::string("floating point `") + buf + "`";
    }
    case Node::Kind::String: return "string " + to_json_text(Json(n.s));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

tl::unexpected<std::string> wrong_type(const Node& n, std::string_view expected) {
  return fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
}
tl::unexpected<std::string> duplicate(std::string_view name) {
  return fail("duplicate field `" + std::string(name) + "`");
}
tl::unexpected<std::string> missing(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }

Result<std::string> read_string(const Node& n) {
  if (n.kind != Node::Kind::String) return wrong_type(n, "a string");
  return n.s;
}

// A null gives an empty optional, distinct from the wrong-type error that any other non-string
// gets.
Result<std::optional<std::string>> read_optional_string(const Node& n) {
  if (n.kind == Node::Kind::Null) return std::optional<std::string>();
  if (n.kind != Node::Kind::String) return wrong_type(n, "a string");
  return std::optional<std::string>(n.s);
}

// Returns the parsed URL's href, a re-serialised form, not the raw text; a parse failure quotes
// the value and the parser's reason.
Result<std::string> read_url(const Node& n) {
  if (n.kind != Node::Kind::String) return wrong_type(n, "a URL string");
  auto url = Url::parse(n.s);
  if (!url) return fail("invalid value: " + describe(n) + ", expected a URL: " + url.error());
  return url->href();
}

// Reads members in document order. Other names are ignored, a second url or signature fails, and
// both must appear; a bad value met earlier is reported before a missing field.
Result<ReleasePlatform> read_platform(const Node& n) {
  if (n.kind != Node::Kind::Object) return wrong_type(n, "a platform entry");
  std::optional<std::string> url, signature;
  for (std::size_t k = 0; k < n.keys.size(); ++k) {
    const std::string& key = n.keys[k];
    const Node& value = n.items[k];
    if (key == "url") {
      if (url) return duplicate("url");
      auto v = read_url(value);
      if (!v) return fail(v.error());
      url = std::move(*v);
    } else if (key == "signature") {
      if (signature) return duplicate("signature");
      auto v = read_string(value);
      if (!v) return fail(v.error());
      signature = std::move(*v);
    }
  }
  if (!url) return missing("url");
  if (!signature) return missing("signature");
  return ReleasePlatform{std::move(*url), std::move(*signature)};
}

// ---------------------------------------------------------------- RFC 3339

class DateReader {
 public:
  // Keeps only a view, so the text must outlive the reader; i_ is the read position.
  explicit DateReader(std::string_view s) : s_(s) {}

  // Checks strictly in order (date, separator, time, optional fraction, offset, end) and stops at
  // the first fault with a message naming the component; success returns nothing else.
  Status read() {
    auto year = digits(4, "year");
    if (!year) return fail(year.error());
    if (auto st = literal('-'); !st) return st;
    auto month = digits(2, "month");
    if (!month) return fail(month.error());
    // The month is bounded before the day check because days_in_month indexes its table by month
    // minus one.
    if (*month < 1 || *month > 12) return range("month");
    if (auto st = literal('-'); !st) return st;
    auto day = digits(2, "day");
    if (!day) return fail(day.error());
    if (*day < 1 || *day > days_in_month(*year, *month)) return range("day");
    if (at_end()) return fail("premature end of input");
    // Only T or t separates date and time; a space is refused.
    if (s_[i_] != 'T' && s_[i_] != 't') return fail("the 'separator' component could not be parsed");
    ++i_;
    auto hour = digits(2, "hour");
    if (!hour) return fail(hour.error());
    if (*hour > 23) return range("hour");
    if (auto st = literal(':'); !st) return st;
    auto minute = digits(2, "minute");
    if (!minute) return fail(minute.error());
    if (*minute > 59) return range("minute");
    if (auto st = literal(':'); !st) return st;
    auto second = digits(2, "second");
    if (!second) return fail(second.error());
    // Second 60 passes here only provisionally; whether it is a leap second depends on the offset
    // read below.
    if (*second > 60) return range("second");
    // Accepts any number of fraction digits, at least one; their value is not kept.
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      std::size_t start = i_;
      while (!at_end() && is_digit(s_[i_])) ++i_;
      if (i_ == start) return fail("the 'subsecond' component could not be parsed");
    }
    if (at_end()) return fail("premature end of input");
    int offset_minutes = 0;
    if (s_[i_] == 'Z' || s_[i_] == 'z') {
      ++i_;
    } else if (s_[i_] == '+' || s_[i_] == '-') {
      int sign = s_[i_] == '-' ? -1 : 1;
      ++i_;
      auto oh = digits(2, "offset hour");
      if (!oh) return fail(oh.error());
      if (*oh > 23) return range("offset hour");
      if (auto st = literal(':'); !st) return st;
      auto om = digits(2, "offset minute");
      if (!om) return fail(om.error());
      if (*om > 59) return range("offset minute");
      // Minutes east of UTC: +05:30 gives 330, and -01:00 gives -60.
      offset_minutes = sign * (*oh * 60 + *om);
    } else {
      return fail("the 'offset hour' component could not be parsed");
    }
    if (!at_end()) return fail("unexpected trailing characters");
    if (*second == 60) {
      // A leap second is only ever the last second of a UTC day.
      int utc = ((*hour * 60 + *minute - offset_minutes) % 1440 + 1440) % 1440;
      if (utc != 23 * 60 + 59) return range("second");
    }
    return {};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // Gregorian rule: year 2000 is leap because it divides by 400, and 1900 is not because it
  // divides by 100 only, so February has 29 or 28 days.
  static int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[static_cast<std::size_t>(m - 1)];
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Reads exactly count decimal digits with no sign; at most four digits keep v far below int
  // overflow.
  Result<int> digits(int count, const char* what) {
    int v = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return fail("premature end of input");
      if (!is_digit(s_[i_])) return fail(std::string("the '") + what + "' component could not be parsed");
      v = v * 10 + (s_[i_++] - '0');
    }
    return v;
  }
  Status literal(char c) {
    if (at_end()) return fail("premature end of input");
    // The message gives the zero-based byte offset of the unexpected character.
    if (s_[i_] != c) return fail(std::string("expected '") + c + "' at byte " + std::to_string(i_));
    ++i_;
    return {};
  }
  static Status range(const char* what) { return fail(std::string("the '") + what + "' component is out of range"); }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Validation only; no time value is produced.
Status check_rfc3339(std::string_view text) { return DateReader(text).read(); }

// Strips every leading lowercase v, so "vv1.2.3" parses as "1.2.3", while "V1.2.3" reaches
// SemVer::parse unchanged.
Result<SemVer> parse_release_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return SemVer::parse(text);
}

namespace {

// Walks the members in document order, ignoring unknown names and rejecting a repeat of any known
// one. It then checks the version, the date and the fields that must go together.
Result<ReleaseManifest> read_manifest_tree(const Node& root) {
  if (root.kind != Node::Kind::Object) return wrong_type(root, "a release manifest");

  std::optional<std::string> version;
  // Separate flags are needed because a null notes, date, url or signature counts as given for the
  // duplicate check but leaves its field empty.
  bool seen_notes = false, seen_date = false, seen_platforms = false, seen_url = false, seen_signature = false;
  ReleaseManifest m;
  for (std::size_t k = 0; k < root.keys.size(); ++k) {
    const std::string& key = root.keys[k];
    const Node& value = root.items[k];
    // version and name are one field, so a manifest with both fails as a duplicate version.
    if (key == "version" || key == "name") {
      if (version) return duplicate("version");
      auto v = read_string(value);
      if (!v) return fail(v.error());
      version = std::move(*v);
    } else if (key == "notes") {
      if (seen_notes) return duplicate("notes");
      seen_notes = true;
      auto v = read_optional_string(value);
      if (!v) return fail(v.error());
      m.notes = std::move(*v);
    } else if (key == "pub_date") {
      if (seen_date) return duplicate("pub_date");
      seen_date = true;
      auto v = read_optional_string(value);
      if (!v) return fail(v.error());
      m.pub_date = std::move(*v);
    } else if (key == "platforms") {
      if (seen_platforms) return duplicate("platforms");
      seen_platforms = true;
      // A null platforms value leaves m.platforms empty, as if absent, so the top-level url and
      // signature become required below.
      if (value.kind == Node::Kind::Null) continue;
      if (value.kind != Node::Kind::Object) return wrong_type(value, "a map of platforms");
      std::vector<std::pair<std::string, ReleasePlatform>> platforms;
      // A name given again replaces the entry where the name first stood.
      std::unordered_map<std::string_view, std::size_t> at;
      at.reserve(value.keys.size());
      for (std::size_t e = 0; e < value.keys.size(); ++e) {
        const std::string& name = value.keys[e];
        auto p = read_platform(value.items[e]);
        if (!p) return fail(p.error());
        // The string_view keys point into value.keys, which outlive the map. Example: names a, b,
        // a give [a, b], with the second a's entry in the first slot; every entry is validated,
        // even one that is later replaced.
        auto [seen, fresh] = at.try_emplace(name, platforms.size());
        if (fresh) {
          platforms.emplace_back(name, std::move(*p));
        } else {
          platforms[seen->second].second = std::move(*p);
        }
      }
      m.platforms = std::move(platforms);
    } else if (key == "url") {
      if (seen_url) return duplicate("url");
      seen_url = true;
      if (value.kind == Node::Kind::Null) continue;
      auto v = read_url(value);
      if (!v) return fail(v.error());
      m.url = std::move(*v);
    } else if (key == "signature") {
      if (seen_signature) return duplicate("signature");
      seen_signature = true;
      auto v = read_optional_string(value);
      if (!v) return fail(v.error());
      m.signature = std::move(*v);
    }
  }

  if (!version) return missing("version");
  // The version is parsed only after the loop, so type and duplicate errors anywhere in the
  // manifest are reported first.
  auto parsed = parse_release_version(*version);
  if (!parsed) return fail(parsed.error());
  m.version = std::move(*parsed);
  if (m.pub_date) {
    if (auto st = check_rfc3339(*m.pub_date); !st) return fail("invalid value for `pub_date`: " + st.error());
  }
  // With a platforms map the top-level url and signature are optional; without one, both are
  // needed for the single-download form.
  if (!m.platforms) {
    if (!m.url) return fail("the `url` field was not set on the updater response");
    if (!m.signature) return fail("the `signature` field was not set on the updater response");
  }
  return m;
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(std::string_view json_text) {
  auto tree = read_tree(json_text);
  if (!tree) return fail(tree.error());
  return read_manifest_tree(*tree);
}

// Gives nullopt only when the body is not readable JSON. A readable body always yields an answer
// whose manifest holds either the result or the reason it was refused.
std::optional<ReleaseAnswer> read_release_answer(std::string_view body) {
  auto tree = read_tree(body);
  if (!tree) return std::nullopt;
  // Json() is null and stays so unless the manifest reads.
  ReleaseAnswer answer{read_manifest_tree(*tree), Json()};
  // Only a manifest that reads is carried along; a refused one is dropped with its tree.
  if (answer.manifest) answer.json = to_json(std::move(*tree));
  return answer;
}

// Cuts to at most max_bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Since size exceeds max_bytes, text[end] is always in range. Example: "aé" is 61 C3 A9; with
  // max_bytes 2, text[2] is A9, end backs off to 1, and "a" remains.
  std::size_t end = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the first byte of the character that the
  // bound would split; a character that ends exactly at the bound is kept.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Without a platforms map, answers the top-level url and signature. Otherwise it tries
// target-arch-installer, then target-arch: linux, x86_64, deb tries "linux-x86_64-deb" before
// "linux-x86_64".
Result<ReleasePlatform> select_release_platform(const ReleaseManifest& manifest, std::string_view target,
                                                std::string_view arch, std::optional<InstallerType> installer_type) {
  if (!manifest.platforms) {
    if (!manifest.url || !manifest.signature) return fail("the `url` field was not set on the updater response");
    return ReleasePlatform{*manifest.url, *manifest.signature};
  }
  std::string base = std::string(target) + "-" + std::string(arch);
  std::vector<std::string> keys;
  if (installer_type) keys.push_back(base + "-" + std::string(installer_type_name(installer_type)));
  keys.push_back(base);
  // The order of keys, not the manifest's order, decides the winner; names are unique after
  // reading, so each key matches at most one entry.
  for (const auto& key : keys)
    for (const auto& [name, entry] : *manifest.platforms)
      if (name == key) return entry;
  // Lists the tried keys for the error, as ["linux-x86_64-deb", "linux-x86_64"].
  std::string list = "[";
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k) list += ", ";
    list += "\"" + keys[k] + "\"";
  }
  list += "]";
  return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

std::string encode_version(std::string_view version) {
  // Controls and non-ASCII as in a path; "+" too, which a server may read as a space.
  return percent_encode(version, [](unsigned char b) { return b < 0x20 || b == 0x7F || b == '+' || b >= 0x80; });
}

}  // namespace shell
