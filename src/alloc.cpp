// A failed allocation ends the process at once: the message names the size, and
// nothing unwinds (no destructor or handler runs on a state that cannot allocate).
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <new>

#include "shell/platform.hpp"

namespace {

[[noreturn]] void allocation_failed(std::size_t size) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) shell::write_to_stderr({buf, static_cast<std::size_t>(n)});
  std::abort();
}

void* allocate(std::size_t size, std::size_t align = 0) {
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align != 0) {
    // Every aligned block from one call, as the aligned deletes free them.
    p = shell::allocate_aligned(size, align > alignof(std::max_align_t) ? align : alignof(std::max_align_t));
  } else {
    p = std::malloc(size);
  }
  if (!p) allocation_failed(size);
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Aligned blocks are freed as they were allocated (on Windows not by free()).
void operator delete(void* p, std::align_val_t) noexcept { shell::free_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { shell::free_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { shell::free_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { shell::free_aligned(p); }
