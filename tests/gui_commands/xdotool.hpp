#pragma once
// xdotool as a user's hands: focus a window, press keys and type into it through XTEST,
// so that toolkits take the input as real (events sent to a window are marked synthetic).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (GNU)

#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"

namespace xdo {

inline int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("xdotool"));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), ::environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// There is no window manager under Xvfb: the test gives the input focus itself.
inline bool focus(const gui::WindowInfo& w) {
  bool ok = run({"windowfocus", std::to_string(w.id)}) == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return ok;
}

inline bool key(const gui::WindowInfo& w, const std::string& keys) {
  return focus(w) && run({"key", "--clearmodifiers", "--delay", "60", keys}) == 0;
}

inline bool type(const gui::WindowInfo& w, const std::string& text) {
  return focus(w) && run({"type", "--clearmodifiers", "--delay", "30", text}) == 0;
}

}  // namespace xdo
