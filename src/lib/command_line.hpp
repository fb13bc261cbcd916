#pragma once
// The options the program answers itself, before anything starts.
#include <optional>
#include <string>
#include <vector>

namespace lumoria {

struct InfoAnswer {
  int exit_code;
  std::string text;  // for the standard output
};

// `--help` or `--version` as the only argument (argv[0] is the program): the text to print
// and the exit code. Anything else is left to the client, where a single `lumoria:` link
// is a deep link.
std::optional<InfoAnswer> info_option(const std::vector<std::string>& argv);

}  // namespace lumoria
