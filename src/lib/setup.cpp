#include "lib/desktop.hpp"

namespace lumoria {

shell::Status setup_app(const shell::AppHandle&) { return {}; }

}  // namespace lumoria
