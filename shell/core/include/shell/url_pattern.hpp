#pragma once
// URL patterns after the URL Pattern standard: the tokenizer, the constructor-string
// parser, the pattern-string parser of each component and a matcher per component.
//
// Supported component syntax: fixed text, escapes, `*` wildcards (with modifiers) and
// `{...}` groups. Named groups (`:name`) and regular-expression groups (`(...)`) need a
// JavaScript regular-expression engine; we have no pattern that uses them, so they are
// rejected as a parse error instead of being half-supported.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"
#include "shell/url.hpp"

namespace shell::urlpattern {

enum class TokenType : std::uint8_t {
  Open,           // {
  Close,          // }
  Regexp,         // (...)
  Name,           // :name
  Char,
  EscapedChar,    // \x
  OtherModifier,  // ? or +
  Asterisk,
  End,
  InvalidChar,
};

struct Token {
  TokenType type;
  std::size_t index;       // where the token starts in the input
  std::string_view value;  // views the input
};

enum class Policy { Strict, Lenient };

// The standard's tokenizer; strict tokenizing fails where lenient tokenizing emits an
// invalid-char token. The input is taken byte by byte (UTF-8 passes through unchanged;
// bytes >= 0x80 count as name characters).
Result<std::vector<Token>> tokenize(std::string_view input, Policy policy);

enum Component : std::uint8_t { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };
inline constexpr std::size_t kComponents = 8;

// What the constructor-string parser splits a pattern text into; absent components
// were not written.
using ComponentTexts = std::array<std::optional<std::string>, kComponents>;
Result<ComponentTexts> parse_constructor_string(std::string_view input);

// One compiled component: matches a whole component value.
class ComponentMatcher {
 public:
  bool matches(std::string_view value) const;
  // The component's pattern text after the defaults were applied (e.g. "*").
  const std::string& pattern() const { return pattern_; }

 private:
  friend Result<ComponentMatcher> compile_component(std::string_view, Component, bool);
  enum class Kind : std::uint8_t { Anything, Glob, Nfa };
  struct Op {
    enum Type : std::uint8_t { Lit, Any, Split, Jump } type;
    unsigned char ch = 0;
    std::uint32_t target = 0;  // Split: the second branch (the first is the next op); Jump
  };
  Kind kind_ = Kind::Anything;
  std::string pattern_;
  // Glob: fixed pieces split by wildcards; star_front/star_back say whether a wildcard
  // opens/closes the sequence.
  std::vector<std::string> pieces_;
  bool star_front_ = false, star_back_ = false;
  std::vector<Op> ops_;  // Nfa
};

// Parses a component's pattern string and compiles it. `special_path` selects the
// pathname rules of special schemes (prefix "/" and path canonicalization).
Result<ComponentMatcher> compile_component(std::string_view pattern, Component component, bool special_path);

// A compiled URL pattern.
class Pattern {
 public:
  // The constructor string without a base URL, with our client's defaults: absent or
  // empty search and hash, and an absent, empty or "/" pathname, become "*".
  static Result<Pattern> parse(std::string_view text);
  bool test(const Url& url) const;
  const ComponentMatcher& component(Component c) const { return components_[c]; }

 private:
  std::array<ComponentMatcher, kComponents> components_;
};

}  // namespace shell::urlpattern
