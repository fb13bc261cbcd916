#pragma once
// The plugins' page scripts, compiled in from shell/scripts.
#include <string_view>

namespace shell {

// The script's text, or empty when there is none of that file name.
std::string_view plugin_page_script(std::string_view file_name);

}  // namespace shell
