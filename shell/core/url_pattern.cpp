/*
 * Compiles URL patterns into per-component matchers and tests parsed URLs against them.
 * Pattern::parse first splits the whole text into component strings with ConstructorParser, which
 * works over a lenient tokenization. Each string is then tokenized strictly and turned by
 * PatternParser into parts of fixed text and full wildcards. Those parts are canonicalized through
 * Url::parse and compiled into a ComponentMatcher. A matcher is Anything, a Glob of literal pieces
 * between stars, or a small byte automaton that matches() simulates. Pattern::test runs each
 * component of a Url through its matcher and needs every one to accept.
 */
#include "shell/url_pattern.hpp"

#include <algorithm>

#include "shell/text.hpp"

namespace shell::urlpattern {

// ---------------------------------------------------------------- tokenizer

namespace {

// The OR with 0x20 folds ASCII upper case onto lower case, so 'A' (0x41) becomes 'a' (0x61) and
// one range test covers both cases. Digits are accepted only after the first character, so ":id1"
// is a name but ":1" is not.
bool is_name_char(unsigned char c, bool first) {
  if (c >= 0x80) return true;  // UTF-8 bytes: non-ASCII identifier characters
  unsigned char l = c | 0x20;
  if ((l >= 'a' && l <= 'z') || c == '$' || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

}  // namespace

// Each token records its start offset in `index` and a value that views `in`, so the input must
// outlive the returned tokens. The list always ends with one End token at the input's length, and
// parsers rely on it to stop.
Result<std::vector<Token>> tokenize(std::string_view in, Policy policy) {
  std::vector<Token> out;
  std::size_t index = 0;
  // The token's value span can differ from the bytes it covers: an escaped char spans two bytes
  // but its value is one byte. `index` then jumps to `next`, the start of the following token.
  auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    out.push_back(Token{type, index, in.substr(value_pos, value_len)});
    index = next;
  };
  // A tokenizing error: fatal when strict, an invalid-char token when lenient.
  auto error = [&](std::size_t next, std::size_t value_pos) {
    // In lenient mode the bytes from value_pos up to next become one InvalidChar token. For a lone
    // ":" at offset 5, that is the one-byte value ":" and scanning resumes at 6.
    if (policy == Policy::Strict) return false;
    add(TokenType::InvalidChar, next, value_pos, next - value_pos);
    return true;
  };
  // This reads `index` when it is called, and no token has been added at that point, so the
  // reported offset is where the bad token starts.
  auto strict_failure = [&] { return fail("invalid URL pattern syntax at offset " + std::to_string(index)); };

  while (index < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[index]);
    const std::size_t next = index + 1;
    switch (c) {
      case '*':
        add(TokenType::Asterisk, next, index, 1);
        continue;
      case '+':
      case '?':
        add(TokenType::OtherModifier, next, index, 1);
        continue;
      case '\\':
        // A backslash in the last byte has nothing to escape.
        if (index == in.size() - 1) {
          if (!error(next, index)) return strict_failure();
          continue;
        }
        // For the input "\*" this gives an EscapedChar token with value "*" and moves on two
        // bytes, so the star is text rather than a wildcard.
        add(TokenType::EscapedChar, index + 2, index + 1, 1);
        continue;
      case '{':
        add(TokenType::Open, next, index, 1);
        continue;
      case '}':
        add(TokenType::Close, next, index, 1);
        continue;
      case ':': {
        std::size_t pos = next;
        while (pos < in.size() && is_name_char(static_cast<unsigned char>(in[pos]), pos == next)) ++pos;
        if (pos == next) {
          if (!error(next, index)) return strict_failure();
          continue;
        }
        add(TokenType::Name, pos, next, pos - next);
        continue;
      }
      case '(': {
        // Scans to the parenthesis that closes this group, counting nesting depth, and checks the
        // group's contents as it goes.
        int depth = 1;
        std::size_t pos = next;
        bool bad = false;
        while (pos < in.size()) {
          unsigned char r = static_cast<unsigned char>(in[pos]);
          std::size_t after = pos + 1;
          // A group may not start with '?', and it may not hold non-ASCII bytes anywhere.
          if (r >= 0x80 || (pos == next && r == '?')) {
            bad = true;
            break;
          }
          if (r == '\\') {
            // A backslash skips the byte after it, so an escaped ')' does not close the group.
            // That byte must exist and be ASCII.
            if (pos == in.size() - 1 || static_cast<unsigned char>(in[after]) >= 0x80) {
              bad = true;
              break;
            }
            pos = after + 1;
            continue;
          }
          if (r == ')') {
            if (--depth == 0) {
              pos = after;
              break;
            }
          } else if (r == '(') {
            ++depth;
            // A nested group must open as "(?", so "(a(b))" is rejected while "(a(?:b))" goes on.
            if (pos == in.size() - 1 || in[after] != '?') {
              bad = true;
              break;
            }
          }
          pos = after;
        }
        // This also rejects an empty group. For "()", ')' sits at next, pos becomes next+1, and
        // the length pos-next-1 is 0. For "(a)", next=1, ')' is at 2, pos=3 and the length is 1.
        if (bad || depth != 0 || pos - next - 1 == 0) {
          if (!error(next, index)) return strict_failure();
          continue;
        }
        // The value drops both parentheses, and the token spans up to just past the closing one.
        add(TokenType::Regexp, pos, next, pos - next - 1);
        continue;
      }
      default:
        add(TokenType::Char, next, index, 1);
        continue;
    }
  }
  // The End token is zero-length, so `index` stays at the input size.
  add(TokenType::End, index, index, 0);
  return out;
}

// ---------------------------------------------------------------- canonicalization

namespace {

// Scheme names the URL parser treats as special. Whether a pattern's protocol can match any of
// them decides how pathnames are encoded and whether an authority is implied.
constexpr std::string_view kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

// Strips tab, LF and CR the way the URL parser drops them from input, so pattern text and URL text
// are compared in the same form.
std::string without_tab_newline(std::string_view v) {
  std::string s;
  s.reserve(v.size());
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  return s;
}

// A component's text encoded as the URL parser would encode it there.
std::string encode_component(std::string_view v, PercentEncodeSet in_set) {
  return percent_encode(without_tab_newline(v), in_set);
}

// The bytes that end the host in a URL or cannot appear in one.
bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// The protocol is placed in front of a dummy authority and parsed, and the scheme is read back in
// the form Url gives it. Empty text stays empty, because an empty piece sits beside a wildcard.
Result<std::string> canonicalize_protocol(std::string_view v) {
  if (v.empty()) return std::string();
  auto url = Url::parse(std::string(v) + "://dummy.invalid/");
  if (!url) return fail("invalid protocol `" + std::string(v) + "`");
  return url->scheme();
}

Result<std::string> canonicalize_hostname(std::string_view v) {
  std::string s = without_tab_newline(v);
  if (s.empty()) return s;
  // The hostname-state parse would stop at these or fail on them; in a pattern they
  // are a mistake either way.
  for (char c : s)
    if (forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid hostname `" + s + "`");
  // A piece such as ".lumoria.app" (after a "*") is not a host by itself: canonicalize
  // it behind a label and take that label off again.
  bool leading_dot = s.front() == '.';
  auto url = Url::parse("https://" + std::string(leading_dot ? "x" : "") + s + "/");
  if (!url) return fail("invalid hostname `" + s + "`");
  std::string host = url->host();
  if (leading_dot) host.erase(0, 1);
  return host;
}

// Only hex digits, brackets and colons are allowed, and they are lowercased. The address is not
// otherwise normalized, so "[::1]" and "[0::1]" stay distinct.
Result<std::string> canonicalize_ipv6_hostname(std::string_view v) {
  std::string out;
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    bool hex = (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'f');
    if (!hex && c != '[' && c != ']' && c != ':') return fail("invalid IPv6 hostname `" + std::string(v) + "`");
    out += ascii_lower(c);
  }
  return out;
}

// Stricter than the URL parser's port state (which stops at the first non-digit):
// a port piece is digits only.
Result<std::string> canonicalize_port(std::string_view v) {
  std::string s = without_tab_newline(v);
  if (s.empty()) return s;
  // The check runs after each digit, so n never goes above 65535*10+9 and cannot wrap. "080" comes
  // back as "80", and "65536" fails at its last digit.
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid port `" + s + "`");
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return fail("invalid port `" + s + "`");
  }
  return std::to_string(n);
}

Result<std::string> canonicalize_pathname(std::string_view v) {
  std::string s = without_tab_newline(v);
  if (s.empty()) return s;
  bool leading_slash = s.front() == '/';
  // A piece without a leading slash is parsed behind "/-" so that it lands in the path, and those
  // two bytes are cut off again afterwards. For "foo", the path "/-foo" becomes "foo".
  std::string modified = leading_slash ? s : "/-" + s;
  // Encoded here what the path state would encode under a state override but a full
  // parse would take as a delimiter or trim.
  std::string input = "https://dummy.invalid";
  // Controls, space, '?', '#', DEL and non-ASCII bytes are encoded before the parse. Because of
  // this, "a?b" stays in the path as "a%3Fb" instead of starting a query.
  constexpr PercentEncodeSet kDelimiters = [](unsigned char c) {
    return c <= 0x20 || c == '?' || c == '#' || c >= 0x7F;
  };
  for (char c : modified) append_percent_encoded(input, static_cast<unsigned char>(c), kDelimiters);
  auto url = Url::parse(input);
  if (!url) return fail("invalid pathname `" + s + "`");
  std::string path = url->path();
  // The size check keeps substr(2) in range if the parsed path comes back shorter than the "/-"
  // that was added.
  if (!leading_slash) path = path.size() >= 2 ? path.substr(2) : std::string();
  return path;
}

// Picks how a fixed piece of text is canonicalized for its component. special_path is true when
// the protocol pattern can match a special scheme. In that case pathnames go through a full path
// parse, and otherwise they only get C0-control encoding.
Result<std::string> encode_for(Component component, bool special_path, bool ipv6, std::string_view v) {
  switch (component) {
    case Protocol:
      return canonicalize_protocol(v);
    case Username:
    case Password:
      return encode_component(v, percent_encode_set::userinfo);
    case Hostname:
      return ipv6 ? canonicalize_ipv6_hostname(v) : canonicalize_hostname(v);
    case Port:
      return canonicalize_port(v);
    case Pathname:
      if (special_path) return canonicalize_pathname(v);
      return encode_component(v, percent_encode_set::c0_control);
    case Search:
      return encode_component(v, percent_encode_set::special_query);
    case Hash:
      return encode_component(v, percent_encode_set::fragment);
  }
  return fail("unknown component");
}

// The pattern counts as IPv6 when it starts with "[", or with "[" opened inside a group "{[" or
// escaped "\[".
bool is_ipv6_hostname_pattern(std::string_view p) {
  if (p.size() < 2) return false;
  return p[0] == '[' || ((p[0] == '{' || p[0] == '\\') && p[1] == '[');
}

// ---------------------------------------------------------------- pattern-string parser

enum class Modifier : std::uint8_t { None, Optional, ZeroOrMore, OneOrMore };

// One piece of a component pattern. A fixed part uses only `value`, while a wildcard part uses
// prefix and suffix around its "any run". The modifier applies to the whole part.
struct Part {
  bool wildcard = false;  // a full wildcard; otherwise fixed text
  Modifier modifier = Modifier::None;
  std::string value;      // fixed text
  std::string prefix, suffix;  // around a wildcard
};

// Turns one component's token list into parts. Runs of plain text collect in pending_ and are
// encoded as one unit when a wildcard, a modified group or End interrupts them. This lets
// canonicalization see whole pieces, such as a complete port number.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, Component component, bool special_path, bool ipv6)
      : tokens_(std::move(tokens)), component_(component), special_path_(special_path), ipv6_(ipv6) {}

  Result<std::vector<Part>> run() {
    for (const Token& t : tokens_) {
      // Only fixed text and full wildcards can be compiled, so names and regexp groups are refused
      // up front.
      if (t.type == TokenType::Name || t.type == TokenType::Regexp)
        return fail("named and regular-expression groups are not supported");
    }
    // In a special pathname, a "/" written just before "*" becomes the wildcard's prefix. Under a
    // "?" modifier, this makes the slash optional together with the wildcard.
    const std::string_view options_prefix = (component_ == Pathname && special_path_) ? "/" : "";
    while (index_ < tokens_.size()) {
      const Token* ch = consume(TokenType::Char);
      // The Char is taken first, and the star only if it follows at once. When no star follows,
      // the Char already consumed is used below as fixed text.
      if (const Token* star = consume(TokenType::Asterisk)) {
        (void)star;
        std::string prefix = ch ? std::string(ch->value) : std::string();
        if (!prefix.empty() && prefix != options_prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        if (auto s = flush_pending(); !s) return fail(s.error());
        if (auto s = add_part(prefix, true, "", consume_modifier()); !s) return fail(s.error());
        continue;
      }
      // Plain and escaped characters both go to pending_ with no syntax meaning. After escaping,
      // "\*" is just "*".
      const Token* fixed = ch ? ch : consume(TokenType::EscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // A group is read as "{text * text}", and the star is optional. Any other token inside the
      // group is an error.
      if (consume(TokenType::Open)) {
        std::string prefix = consume_text();
        bool star = consume(TokenType::Asterisk) != nullptr;
        std::string suffix = consume_text();
        if (!consume(TokenType::Close)) return fail("unexpected token in a group");
        if (auto s = add_part(prefix, star, suffix, consume_modifier()); !s) return fail(s.error());
        continue;
      }
      // Reaching this point means the token is End or something that cannot stand here, such as a
      // "?" or "+" with nothing to modify, or a stray "}". Pending text is flushed first so it is
      // not lost at End.
      if (auto s = flush_pending(); !s) return fail(s.error());
      if (!consume(TokenType::End)) return fail("unexpected token");
    }
    return std::move(parts_);
  }

 private:
  const Token* consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  // A "*" straight after a wildcard or group acts as its modifier, so "**" is one wildcard with
  // ZeroOrMore.
  const Token* consume_modifier() {
    const Token* t = consume(TokenType::OtherModifier);
    return t ? t : consume(TokenType::Asterisk);
  }
  // Collects plain and escaped characters up to the first token of any other type. That token is
  // left for the caller.
  std::string consume_text() {
    std::string out;
    for (;;) {
      const Token* t = consume(TokenType::Char);
      if (!t) t = consume(TokenType::EscapedChar);
      if (!t) return out;
      out += t->value;
    }
  }
  Result<std::string> encode(std::string_view v) const { return encode_for(component_, special_path_, ipv6_, v); }

  // Empty pending text adds no part. Otherwise the text is encoded as a whole, and an encoding
  // error leaves pending_ unchanged.
  Status flush_pending() {
    if (pending_.empty()) return {};
    auto encoded = encode(pending_);
    if (!encoded) return fail(encoded.error());
    pending_.clear();
    Part p;
    p.value = std::move(*encoded);
    parts_.push_back(std::move(p));
    return {};
  }

  // A group with no wildcard and no modifier is just text, so "{abc}" parses the same as "abc".
  // With a modifier, it becomes a separate fixed part. "{}?" adds nothing at all, because the
  // empty prefix makes it return before any part is pushed.
  Status add_part(const std::string& prefix, bool wildcard, const std::string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      if (modifier_token->value == "?") modifier = Modifier::Optional;
      else if (modifier_token->value == "*") modifier = Modifier::ZeroOrMore;
      else if (modifier_token->value == "+") modifier = Modifier::OneOrMore;
    }
    if (!wildcard && modifier == Modifier::None) {
      pending_ += prefix;
      return {};
    }
    // Pending text must be flushed first so that earlier text keeps its place ahead of this part.
    if (auto s = flush_pending(); !s) return s;
    Part p;
    p.modifier = modifier;
    if (!wildcard) {
      if (prefix.empty()) return {};
      auto v = encode(prefix);
      if (!v) return fail(v.error());
      p.value = std::move(*v);
      parts_.push_back(std::move(p));
      return {};
    }
    // The prefix and suffix are encoded separately, because the wildcard between them separates
    // them in the compiled automaton.
    auto pre = encode(prefix);
    if (!pre) return fail(pre.error());
    auto suf = encode(suffix);
    if (!suf) return fail(suf.error());
    p.wildcard = true;
    p.prefix = std::move(*pre);
    p.suffix = std::move(*suf);
    parts_.push_back(std::move(p));
    return {};
  }

  std::vector<Token> tokens_;
  Component component_;
  bool special_path_;
  bool ipv6_;  // a hostname pattern of an IPv6 address
  std::size_t index_ = 0;
  // Fixed text read since the last flushed part.
  std::string pending_;
  std::vector<Part> parts_;
};

}  // namespace

// ---------------------------------------------------------------- compiled components

Result<ComponentMatcher> compile_component(std::string_view pattern, Component component, bool special_path) {
  // Strict mode makes any syntax error fail, so only constructor strings are tokenized leniently.
  auto tokens = tokenize(pattern, Policy::Strict);
  if (!tokens) return fail(tokens.error());
  const bool ipv6 = component == Hostname && is_ipv6_hostname_pattern(pattern);
  auto parts = PatternParser(std::move(*tokens), component, special_path, ipv6).run();
  if (!parts) return fail(parts.error());

  // The standard turns the parts into a regular expression; with fixed text and full
  // wildcards only, that expression is a small automaton over bytes: literals, "any
  // run of bytes" and epsilon branches for modifiers. (The expression's "." would not
  // match line terminators; parsed URL components never hold raw ones.)
  using Op = ComponentMatcher::Op;
  // Each op is Lit (match one byte, go on), Any (take any byte and stay, or go on without taking
  // one), Split (go both to the next op and to `target`) or Jump. An index equal to ops.size()
  // means accept.
  std::vector<Op> ops;
  auto lits = [&](const std::string& s) {
    for (char c : s) ops.push_back(Op{Op::Lit, static_cast<unsigned char>(c), 0});
  };
  // Returns the Split's index so its target can be set once the body after it has been emitted.
  auto split_here = [&] {
    ops.push_back(Op{Op::Split, 0, 0});
    return ops.size() - 1;
  };
  auto here = [&] { return static_cast<std::uint32_t>(ops.size()); };
  for (const Part& p : *parts) {
    if (!p.wildcard) {
      switch (p.modifier) {
        case Modifier::None:
          lits(p.value);
          break;
        case Modifier::Optional: {
          // For "ab?" this gives [Split->3, Lit a, Lit b], so the branch can skip both literals.
          auto s = split_here();
          lits(p.value);
          ops[s].target = here();
          break;
        }
        case Modifier::OneOrMore: {
          auto start = here();
          lits(p.value);
          // For "{ab}+" this gives [Lit a, Lit b, Split->0], which loops back for another copy
          // after each one.
          ops.push_back(Op{Op::Split, 0, start});
          break;
        }
        case Modifier::ZeroOrMore: {
          // ZeroOrMore combines the two shapes: a skip over the body, then a loop back to its
          // first literal.
          auto s = split_here();
          auto body = here();
          lits(p.value);
          ops.push_back(Op{Op::Split, 0, body});
          ops[s].target = here();
          break;
        }
      }
      continue;
    }
    if (p.prefix.empty() && p.suffix.empty()) {
      // (.*), (.*)?, ((?:.*)*) and ((?:.*)+) all accept exactly any run.
      ops.push_back(Op{Op::Any, 0, 0});
      continue;
    }
    // prefix (.*) suffix; with a repeat modifier the repeats fold into the one wildcard.
    bool optional = p.modifier == Modifier::Optional || p.modifier == Modifier::ZeroOrMore;
    std::size_t s = optional ? split_here() : 0;
    lits(p.prefix);
    ops.push_back(Op{Op::Any, 0, 0});
    lits(p.suffix);
    if (optional) ops[s].target = here();
  }

  ComponentMatcher m;
  m.pattern_ = std::string(pattern);
  // Any Split or Jump needs the automaton. Patterns made only of literals and stars take the
  // cheaper glob form.
  bool branches = std::any_of(ops.begin(), ops.end(), [](const Op& o) { return o.type != Op::Lit && o.type != Op::Any; });
  if (branches) {
    m.kind_ = ComponentMatcher::Kind::Nfa;
    m.ops_ = std::move(ops);
    return m;
  }
  bool any_star = false;
  std::string piece;
  // Literal runs between Any ops become pieces. Consecutive stars leave no empty piece between
  // them.
  for (const Op& o : ops) {
    if (o.type == Op::Lit) {
      piece += static_cast<char>(o.ch);
      continue;
    }
    any_star = true;
    if (!piece.empty()) m.pieces_.push_back(std::move(piece));
    piece.clear();
  }
  // A pattern with no star keeps its one piece even when it is empty. An empty pattern therefore
  // compiles to pieces {""} and matches only the empty string.
  if (!piece.empty() || !any_star) m.pieces_.push_back(std::move(piece));
  m.star_front_ = !ops.empty() && ops.front().type == Op::Any;
  m.star_back_ = !ops.empty() && ops.back().type == Op::Any;
  // The pattern is Anything when it holds stars and no literals, as with "*" or "**".
  m.kind_ = (any_star && m.pieces_.empty()) ? ComponentMatcher::Kind::Anything : ComponentMatcher::Kind::Glob;
  if (!any_star) m.star_front_ = m.star_back_ = false;
  return m;
}

// Every Glob has at least one piece, because compile_component makes an empty piece list only when
// it also sets Anything.
bool ComponentMatcher::matches(std::string_view v) const {
  switch (kind_) {
    case Kind::Anything:
      return true;
    case Kind::Glob: {
      // With no stars, the single piece must equal the whole value.
      if (!star_front_ && !star_back_ && pieces_.size() == 1) return v == pieces_.front();
      std::size_t pos = 0, end = v.size();
      std::size_t first = 0, last = pieces_.size();
      // An unstarred end pins the first or last piece to that end of the value. The middle pieces
      // are then found left to right, each at its first place after the one before, which is
      // enough when only stars lie between them.
      if (!star_front_) {
        if (v.substr(0, pieces_.front().size()) != pieces_.front()) return false;
        pos = pieces_.front().size();
        first = 1;
      }
      if (!star_back_) {
        const std::string& tail = pieces_[--last];
        if (v.size() < tail.size() || v.substr(v.size() - tail.size()) != tail) return false;
        end = v.size() - tail.size();
        // This catches pieces that would overlap. For "a*a" and the value "a", the front leaves
        // pos=1 and the tail leaves end=0, so there is no match.
        if (pos > end) return false;
      }
      for (std::size_t i = first; i < last; ++i) {
        auto found = v.find(pieces_[i], pos);
        // Each middle piece must end before the bytes taken by the pinned tail.
        if (found == std::string_view::npos || found + pieces_[i].size() > end) return false;
        pos = found + pieces_[i].size();
      }
      return true;
    }
    case Kind::Nfa:
      break;
  }
  // A set of active states, advanced one byte at a time.
  const std::size_t n = ops_.size();
  // Simulates every possible path at once. mark stores the generation in which each state was last
  // added, so closures never add a state twice and the array need not be cleared on every byte.
  std::vector<std::uint32_t> cur, next, stack;
  std::vector<std::uint8_t> mark(n + 1, 0);
  std::uint8_t gen = 1;
  // Adds `start` and all it reaches without reading a byte: both arms of a Split, a Jump's target,
  // and past an Any for zero bytes. Only Lit, Any and accept are kept as states that wait for
  // input.
  auto add = [&](std::vector<std::uint32_t>& set, std::uint32_t start) {
    stack.push_back(start);
    while (!stack.empty()) {
      std::uint32_t i = stack.back();
      stack.pop_back();
      if (mark[i] == gen) continue;
      mark[i] = gen;
      if (i == n) {
        set.push_back(i);
        continue;
      }
      const Op& op = ops_[i];
      switch (op.type) {
        case Op::Lit:
          set.push_back(i);
          break;
        case Op::Any:
          set.push_back(i);
          stack.push_back(i + 1);
          break;
        case Op::Split:
          stack.push_back(op.target);
          stack.push_back(i + 1);
          break;
        case Op::Jump:
          stack.push_back(op.target);
          break;
      }
    }
  };
  add(cur, 0);
  for (char ch : v) {
    // Once no state is alive, no later byte can bring one back.
    if (cur.empty()) return false;
    // Generation 0 is the array's initial value and is never used. When the counter wraps back to
    // 1, the marks are cleared so that marks left from an older round of generation 1 do not count
    // as current.
    gen = static_cast<std::uint8_t>(gen == 255 ? 1 : gen + 1);
    if (gen == 1) std::fill(mark.begin(), mark.end(), 0);
    next.clear();
    for (std::uint32_t i : cur) {
      if (i == n) continue;
      const Op& op = ops_[i];
      // A matching Lit moves to the next op. An Any stays where it is, and its closure also allows
      // the next op.
      if (op.type == Op::Lit && op.ch == static_cast<unsigned char>(ch)) add(next, i + 1);
      else if (op.type == Op::Any) add(next, i);
    }
    cur.swap(next);
  }
  // The value matches only if the accept state is live after its last byte.
  return std::find(cur.begin(), cur.end(), static_cast<std::uint32_t>(n)) != cur.end();
}

// ---------------------------------------------------------------- constructor string

namespace {

enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

// Splits a whole pattern string into the raw text of each component. component_start_ marks the
// token where the current component began, and change_state saves the text from there up to the
// current token. rewind steps back to that start so the same tokens can be read again in another
// state once an '@' or ':' shows what they were.
class ConstructorParser {
 public:
  ConstructorParser(std::string_view input, std::vector<Token> tokens) : input_(input), tokens_(std::move(tokens)) {}

  Result<ComponentTexts> run() {
    while (token_index_ < tokens_.size()) {
      // rewind and change_state set this to 0 so the loop does not step past the token they moved
      // to.
      token_increment_ = 1;
      const Token& token = tokens_[token_index_];
      if (token.type == TokenType::End) {
        // If the input ends with no ':' seen, it has no protocol. The input is then read again
        // from its first token as a hash, a search, or a pathname. For "/a?b", this gives pathname
        // "/a" and search "b".
        if (state_ == State::Init) {
          rewind();
          if (is_char(token_index_, '#')) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind_and_set(State::Hostname);
          token_index_ += token_increment_;
          continue;
        }
        // Done has no component of its own, but the change saves the one in progress.
        change_state(State::Done, 0);
        break;
      }
      if (token.type == TokenType::Open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      // Inside a group nothing is a delimiter, so "{:a}" does not start a protocol. The closing
      // token still goes to the state switch, but is_char never matches a Close token.
      if (group_depth_ > 0) {
        if (token.type == TokenType::Close) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          // The first ':' shows that the text before it is a protocol, so reading starts again
          // from the first token as a Protocol.
          if (is_char(token_index_, ':')) rewind_and_set(State::Protocol);
          break;
        case State::Protocol:
          if (is_char(token_index_, ':')) {
            // The protocol text is compiled at this point because special_ controls what comes
            // next: an implied authority and the default pathname "/".
            auto protocol = compile_component(component_string(), Protocol, false);
            if (!protocol) return fail(protocol.error());
            special_ = std::any_of(std::begin(kSpecialSchemes), std::end(kSpecialSchemes),
                                   [&](std::string_view s) { return protocol->matches(s); });
            State next = State::Pathname;
            std::size_t skip = 1;
            // "://" leads to the authority and is skipped. A special scheme without "//" still
            // gets an authority, and other schemes go straight to a pathname, so "data:foo" has
            // pathname "foo".
            if (is_char(token_index_ + 1, '/') && is_char(token_index_ + 2, '/')) {
              next = State::Authority;
              skip = 3;
            } else if (special_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An '@' shows the authority starts with userinfo, so it is read again as a username.
          if (is_char(token_index_, '@')) {
            rewind_and_set(State::Username);
          } else if (is_char(token_index_, '/') || is_search_prefix() || is_char(token_index_, '#')) {
            rewind_and_set(State::Hostname);
          }
          break;
        case State::Username:
          if (is_char(token_index_, ':')) {
            change_state(State::Password, 1);
          } else if (is_char(token_index_, '@')) {
            change_state(State::Hostname, 1);
          }
          break;
        case State::Password:
          if (is_char(token_index_, '@')) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Colons inside brackets belong to an IPv6 address and do not start a port.
          if (is_char(token_index_, '[')) {
            ++ipv6_depth_;
          } else if (is_char(token_index_, ']')) {
            --ipv6_depth_;
          } else if (is_char(token_index_, ':') && ipv6_depth_ == 0) {
            change_state(State::Port, 1);
          } else if (is_char(token_index_, '/')) {
            // A skip of 0 keeps the '/' as the first byte of the pathname.
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_char(token_index_, '#')) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Port:
          if (is_char(token_index_, '/')) {
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_char(token_index_, '#')) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Pathname:
          if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_char(token_index_, '#')) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Search:
          if (is_char(token_index_, '#')) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      token_index_ += token_increment_;
    }
    // A pattern that names a host but no port gets an empty port, so it matches only URLs with no
    // port.
    if (result_[Hostname] && !result_[Port]) result_[Port] = std::string();
    return std::move(result_);
  }

 private:
  // Gives -1 for Init, Authority and Done, which store no text of their own.
  static int component_of(State s) {
    switch (s) {
      case State::Protocol: return Protocol;
      case State::Username: return Username;
      case State::Password: return Password;
      case State::Hostname: return Hostname;
      case State::Port: return Port;
      case State::Pathname: return Pathname;
      case State::Search: return Search;
      case State::Hash: return Hash;
      default: return -1;
    }
  }
  // Indexes past the end give the End token, so lookahead such as token_index_ + 2 never reads out
  // of range.
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }
  // A token that is the character `c` as text, not as pattern syntax.
  bool is_char(std::size_t i, char c) const {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
  }
  // A '?' is taken as the start of the search unless it comes after something it could modify. In
  // "/a?b" it follows a Char and starts the search, while in "/a*?" it modifies the star.
  bool is_search_prefix() const {
    if (is_char(token_index_, '?')) return true;
    if (safe_token(token_index_).value != "?") return false;
    if (token_index_ == 0) return true;
    TokenType prev = safe_token(token_index_ - 1).type;
    return prev != TokenType::Name && prev != TokenType::Regexp && prev != TokenType::Close &&
           prev != TokenType::Asterisk;
  }
  // This is the raw input between the two token offsets, with escapes and groups still in it, so
  // it can be compiled later as a component pattern.
  std::string component_string() const {
    std::size_t start = safe_token(component_start_).index;
    std::size_t end = safe_token(token_index_).index;
    return std::string(input_.substr(start, end > start ? end - start : 0));
  }
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }
  // Saves the component in progress, then fills in the components the jump passed over. Skipping
  // to port, path, search or hash without a host gives an empty host. Skipping to search or hash
  // without a path gives "/" for special schemes and "" otherwise. Skipping to the hash gives an
  // empty search.
  void change_state(State next, std::size_t skip) {
    if (int c = component_of(state_); c >= 0) result_[static_cast<std::size_t>(c)] = component_string();
    if (state_ != State::Init && next != State::Done) {
      auto in = [](State s, std::initializer_list<State> list) {
        return std::find(list.begin(), list.end(), s) != list.end();
      };
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          in(next, {State::Port, State::Pathname, State::Search, State::Hash}) && !result_[Hostname])
        result_[Hostname] = std::string();
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname,
                      State::Port}) &&
          in(next, {State::Search, State::Hash}) && !result_[Pathname])
        result_[Pathname] = special_ ? "/" : "";
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname,
                      State::Port, State::Pathname}) &&
          next == State::Hash && !result_[Search])
        result_[Search] = std::string();
    }
    state_ = next;
    token_index_ += skip;
    // The delimiter was skipped already, so the next component starts after it.
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  // Views the caller's input, so that input must outlive the parser.
  std::string_view input_;
  std::vector<Token> tokens_;
  ComponentTexts result_;
  std::size_t component_start_ = 0, token_index_ = 0, token_increment_ = 1;
  int group_depth_ = 0, ipv6_depth_ = 0;
  bool special_ = false;
  State state_ = State::Init;
};

}  // namespace

// Lenient tokenizing always succeeds, so malformed syntax shows up only as InvalidChar tokens
// here. It then fails when the component holding it is compiled strictly.
Result<ComponentTexts> parse_constructor_string(std::string_view input) {
  auto tokens = tokenize(input, Policy::Lenient);
  if (!tokens) return fail(tokens.error());
  return ConstructorParser(input, std::move(*tokens)).run();
}

// ---------------------------------------------------------------- pattern

Result<Pattern> Pattern::parse(std::string_view text) {
  auto parsed = parse_constructor_string(text);
  if (!parsed) return fail(parsed.error());
  ComponentTexts& c = *parsed;
  // Without a protocol, no component could be filled in from a base URL.
  if (!c[Protocol]) return fail("a URL pattern without a base URL needs a protocol");
  // An empty or missing search or hash accepts any value, just like an absent one.
  for (Component k : {Search, Hash})
    if (!c[k] || c[k]->empty()) c[k] = "*";
  if (!c[Pathname] || c[Pathname]->empty() || *c[Pathname] == "/") c[Pathname] = "*";
  // Components the string never reached, such as the username and password, match anything.
  for (auto& v : c)
    if (!v) v = "*";
  static constexpr std::pair<std::string_view, std::string_view> kDefaultPorts[] = {
      {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}};
  for (auto [scheme, port] : kDefaultPorts)
    if (*c[Protocol] == scheme && *c[Port] == port) c[Port] = std::string();

  Pattern p;
  auto protocol = compile_component(*c[Protocol], Protocol, false);
  if (!protocol) return fail(protocol.error());
  // special is decided by the compiled protocol, so a pattern such as "http{s}?" counts as special
  // for the components after it.
  const bool special = std::any_of(std::begin(kSpecialSchemes), std::end(kSpecialSchemes),
                                   [&](std::string_view s) { return protocol->matches(s); });
  p.components_[Protocol] = std::move(*protocol);
  for (Component k : {Username, Password, Hostname, Port, Pathname, Search, Hash}) {
    auto m = compile_component(*c[k], k, special);
    if (!m) return fail(m.error());
    p.components_[k] = std::move(*m);
  }
  return p;
}

// The cheaper and more selective components are checked first. Username and password come last.
bool Pattern::test(const Url& url) const {
  if (!components_[Protocol].matches(url.scheme())) return false;
  if (!components_[Hostname].matches(url.host())) return false;
  // An absent port is matched as the empty string, which a pattern with an explicit port rejects.
  if (url.port()) {
    if (!components_[Port].matches(std::to_string(*url.port()))) return false;
  } else if (!components_[Port].matches("")) {
    return false;
  }
  if (!components_[Pathname].matches(url.path())) return false;
  // An absent query or fragment is matched as empty text, the same as an empty one.
  if (!components_[Search].matches(url.query() ? std::string_view(*url.query()) : std::string_view())) return false;
  if (!components_[Hash].matches(url.fragment() ? std::string_view(*url.fragment()) : std::string_view())) return false;
  return components_[Username].matches(url.username()) && components_[Password].matches(url.password());
}

}  // namespace shell::urlpattern
