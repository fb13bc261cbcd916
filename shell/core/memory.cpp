/*
 * Asks the kernel for huge pages on the 2 MiB-aligned middle of a buffer of at least 8 MiB; does
 * nothing without MADV_HUGEPAGE.
 */
#include "shell/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace shell {

void prefer_huge_pages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (n < 4 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace shell
