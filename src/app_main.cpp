#include <cstdio>

#include "lib/desktop.hpp"
#include "shell/gtk.hpp"

namespace lumoria {

int app_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto backend = shell::gtk::make_backend();
  if (!backend) {
    std::fprintf(stderr, "error while running Lumoria Desktop: %s\n", backend.error().c_str());
    return 101;
  }
  return run(std::move(*backend), std::move(args));
}

}  // namespace lumoria
