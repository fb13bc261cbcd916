#pragma once
// Links of the "lumoria" scheme: the start-up link and later "deep-link://new-url" events
// open the matching page of the service in the main window.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace lumoria {

// A JSON array of strings, each an absolute URL; only white space may follow it.
shell::Result<std::vector<std::string>> parse_url_list(std::string_view text);

// The service page a link stands for: its path and query on the service's origin; none
// for a link of another scheme.
std::optional<std::string> deep_link_to_https(const shell::Url& url);

// Shows the main window, navigates it to each link's page in turn and focuses it.
// Links that lead nowhere are skipped; nothing is reported.
void handle_deep_links(const shell::AppHandle& app, const std::vector<std::string>& urls);

// Handler of "deep-link://new-url"; an invalid payload is ignored.
void on_deep_link_url(const shell::AppHandle& app, const shell::Event& event);

}  // namespace lumoria
