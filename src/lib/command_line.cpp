/*
 * Answers --help and --version itself, with exit code 0 and the text to print; other command lines
 * are left to the client.
 */
#include "lib/command_line.hpp"

#include "lumoria/version.hpp"

namespace lumoria {

std::optional<InfoAnswer> info_option(const std::vector<std::string>& argv) {
  // Only a lone option counts: "--help LINK" or no argument at all yields none.
  if (argv.size() != 2) return std::nullopt;
  if (argv[1] == "--version") return InfoAnswer{0, "Lumoria Desktop " + std::string(kVersion) + "\n"};
  if (argv[1] == "--help")
    return InfoAnswer{0,
                      "Usage: lumoria-desktop [LINK]\n"
                      "Opens the Lumoria desktop client. A lumoria: link as the only argument opens its\n"
                      "page of the service, for example lumoria://open/fr/rooms.\n"
                      "\n"
                      "  --help     print this help and exit\n"
                      "  --version  print the version and exit\n"};
  return std::nullopt;
}

}  // namespace lumoria
