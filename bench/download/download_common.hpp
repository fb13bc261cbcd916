#pragma once
// What the download benches share: the package (the same pseudo-random bytes every run,
// which no compression on the way could shrink), the curl command's arguments and the
// median of the rounds.
#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace bench_download {

inline std::string package_bytes(std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

// Starts curl fetching `url` into `out`, trusting the CA file `ca` (the client's CA set);
// answers its process id, or -1.
inline pid_t spawn_curl(const std::string& url, const std::string& ca, const std::string& out) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", out, "--cacert", ca, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace bench_download
