// The platform seam's parts that are the same on every system, made of its primitives.
#include <cstdint>
#include <span>
#include <string>

#include "shell/platform.hpp"

namespace shell {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto file = InputFile::open_regular(path);
  // Errors of open_regular carry no path, so the path is added here.
  if (!file) return fail(file.error() + " at path " + path.string());
  std::string bytes;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = file->read(buf);
    if (!n) return fail(n.error() + " at path " + path.string());
    if (*n == 0) break;
    // Compares against the room left instead of adding, so nothing can overflow: with max_bytes 10
    // and 8 bytes held, a 3-byte read fails.
    if (*n > max_bytes - bytes.size())
      return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    bytes.append(reinterpret_cast<const char*>(buf), *n);
  }
  return bytes;
}

Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto file = OutputFile::create_new(path);
  if (!file) return fail(file.error());
  auto st = file->write(bytes);
  // The file is closed even after a failed write, so it is always released; the write's error, if
  // any, is the one answered.
  auto closed = file->close();
  return st ? closed : st;
}

}  // namespace shell
