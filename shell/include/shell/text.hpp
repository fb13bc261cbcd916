#pragma once
// Text helpers shared by the client's commands and rules.
#include <string_view>

namespace shell {

// `text` without the characters of Unicode's White_Space property at either end. Only
// whole, well-formed characters go: broken UTF-8 at an end stays as it is.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace shell
