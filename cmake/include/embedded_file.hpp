#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace shell_embedded {
struct File {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};
}  // namespace shell_embedded
