#include <cstdio>
#include <cstdlib>

#include "lib/desktop.hpp"

int main(int argc, char** argv) {
  int code = lumoria::app_main(argc, argv);
  std::fflush(nullptr);
  // Tasks may still run (a quit from the tray does not wait for them): leave at once.
  std::_Exit(code);
}
