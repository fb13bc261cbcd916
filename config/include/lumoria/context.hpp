#pragma once
// Building the application context from compiled-in data.
#include "shell/context.hpp"

namespace lumoria {

// Fills `out` from literals; keeps a copy of `assets`. A literal that does not parse
// ends the calling thread abnormally (see shell::end_thread_abnormally).
void create_context(shell::AppContext& out, const shell::AssetTable& assets);

// The body of the context thread: create_context over the caller's record.
shell::AppContext context_thread_main(shell::AppContext out, const shell::AssetTable& assets);

// The window icon's compiled-in pixels.
shell::Image default_window_icon();

}  // namespace lumoria
