#include <cstdio>
#include <cstdlib>

#include "lib/desktop.hpp"
#include "shell/platform.hpp"

int main(int argc, char** argv) {
  // Before GTK and the web engine start any thread or process: the profile's files are
  // made private as they are created, by the engine's processes too.
  shell::keep_new_files_private();
  int code = lumoria::app_main(argc, argv);
  std::fflush(nullptr);
  // Tasks may still run (a quit from the tray does not wait for them): leave at once.
  std::_Exit(code);
}
