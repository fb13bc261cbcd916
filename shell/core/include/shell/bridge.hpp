#pragma once
// The shell's local origin for embedded pages and what the page bridge calls it.
#include <string>
#include <string_view>

#include "shell/config.hpp"
#include "shell/url.hpp"

namespace shell {

// Embedded pages are served as lumoria-shell://localhost/<asset path>.
inline constexpr std::string_view kLocalScheme = "lumoria-shell";
inline constexpr std::string_view kLocalHost = "localhost";
// The page bridge object every page of a shell window gets before its own scripts.
inline constexpr std::string_view kBridgeObject = "__LUMORIA_BRIDGE__";

// The URL a window entry's `url` stands for: an absolute URL as is, else an asset path
// on the local origin.
Result<Url> window_start_url(const WindowEntry& entry);

// Whether a page URL belongs to the shell's local origin.
bool is_local_page(const Url& page);

}  // namespace shell
