#pragma once
// Starts a program for one benchmark run: a cold profile (its own XDG data, cache and
// config folders under `scratch`), its own process group so the engine's helper
// processes go with it, and its output discarded.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_support {

inline std::optional<pid_t> spawn_with_fresh_profile(const std::string& exe, const std::vector<std::string>& args,
                                                     const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  fs::remove_all(scratch);
  for (auto d : {"data", "cache", "config"}) fs::create_directories(scratch / d);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_CACHE_HOME=", 0) == 0 ||
        v.rfind("XDG_CONFIG_HOME=", 0) == 0)
      continue;
    env_text.push_back(v);
  }
  env_text.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
  env_text.push_back("XDG_CACHE_HOME=" + (scratch / "cache").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

// Ends the run's whole process group and waits until the engine's processes are gone
// too (their memory handed back), so that the next run starts on a quiet machine.
inline void end_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
  for (int i = 0; i < 500 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace bench_support
