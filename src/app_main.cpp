/*
 * Prints an info option's text and exits with that option's code. Otherwise it builds a GTK
 * backend under the application id and hands it all arguments through run; a failed build exits
 * with 101.
 */
#include <cstdio>

#include "lib/command_line.hpp"
#include "lib/desktop.hpp"
#include "shell/gtk.hpp"

namespace lumoria {

int app_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto info = info_option(args)) {
    std::fputs(info->text.c_str(), stdout);
    return info->exit_code;
  }
  auto backend = shell::gtk::make_backend("com.lumoria.desktop");
  if (!backend) {
    std::fprintf(stderr, "error while running Lumoria Desktop: %s\n", backend.error().c_str());
    return 101;
  }
  return run(std::move(*backend), std::move(args));
}

}  // namespace lumoria
