#include "lib/desktop.hpp"

namespace lumoria {

bool invoke_handler(shell::InvokeCall&) { return false; }

}  // namespace lumoria
