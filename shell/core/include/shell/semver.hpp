#pragma once
// Semantic Versioning 2.0.0 parse and ordering.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers joined by '.', empty when none
  std::string build;  // build metadata joined by '.', empty when none

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;  // "1.2.3-pre+build"

  // Precedence with build metadata taking part, as the update check orders releases:
  // numeric identifiers by value, numeric below alphanumeric, more identifiers greater;
  // for build metadata equal values with more leading zeros are greater, and no build
  // metadata is below any.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace shell
