#pragma once
// The package of the download benches: the same pseudo-random bytes every run, which
// no compression on the way could shrink.
#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace bench_download
