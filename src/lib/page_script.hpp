#pragma once
// The page initialization script of the main window.
#include <string>

namespace lumoria {

// The OAuth redirect rewriter followed by the desktop page API, with the service's
// origin filled in.
std::string page_init_script();

}  // namespace lumoria
