#pragma once
// How much one page call may carry, and the refusal of a name past its bound. Header
// only, of the standard library alone: the web-process extension, which links none of
// the core, checks the same bounds before it sends a call, and the gate again on arrival.
#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// A command name, in UTF-8 bytes. The table's longest key has under 50.
inline constexpr std::size_t kMaxCommandName = 256;
// A whole call: its name and its arguments, as JSON text or as bytes. Far above any
// command's own arguments (a notification's texts and icon, a link's address); a picked
// image is an answer, not a call.
inline constexpr std::size_t kMaxCallBytes = std::size_t{4} << 20;
// Of a name past its bound, the refusal quotes this many bytes at most.
inline constexpr std::size_t kRefusalNamePrefix = 64;

inline constexpr char kCallTooLarge[] = "call too large: a page call may have 4 MiB at most";
static_assert(kMaxCallBytes == std::size_t{4} << 20, "kCallTooLarge names the bound");

// "Command {} not allowed by ACL" with the name in place of {}, or, for a name past the
// bound (which no grant can name), its first bytes cut before a character they would
// split and "…": the page never gets back more than it sent, nor the client keeps it.
inline std::string refusal_text(std::string_view name) {
  std::string quoted;
  if (name.size() <= kMaxCommandName) {
    quoted = name;
  } else {
    std::size_t n = kRefusalNamePrefix;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;  // a continuation byte
    quoted = name.substr(0, n);
    quoted += "\xE2\x80\xA6";
  }
  return "Command " + quoted + " not allowed by ACL";
}

}  // namespace shell
