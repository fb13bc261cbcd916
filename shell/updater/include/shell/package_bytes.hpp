#pragma once
// An update package's bytes as the download gathers them and the install step reads them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shell/platform.hpp"
#include "shell/result.hpp"

namespace shell {

// Held in an anonymous in-memory file (memfd) rather than on the heap: bytes written with
// write() land in memory the kernel hands out without a fault per page, which for a
// package of hundreds of MiB in a freshly started client costs a fraction of first
// touching a heap buffer. Once complete it is mapped read-only. Where no such file can be
// made the bytes stay in a heap buffer.
class PackageBytes {
 public:
  PackageBytes() = default;
  // Bytes already in hand (a heap buffer; tests and callers with a ready package).
  PackageBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  PackageBytes(PackageBytes&& other) noexcept;
  PackageBytes& operator=(PackageBytes&& other) noexcept;
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;
  ~PackageBytes();

  // An empty package to be written; `expected` (the announced length, if any) sizes the
  // heap buffer when no in-memory file can be made.
  static PackageBytes for_writing(std::size_t expected);

  Status append(std::span<const std::uint8_t> chunk);
  // Ends the writing: the bytes become readable through bytes(), and no more are taken.
  Status finish();

  // The package's bytes; read them once it is complete.
  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const PackageBytes& a, const std::vector<std::uint8_t>& b);

 private:
  void release();

  std::vector<std::uint8_t> heap_;
  std::optional<MemoryFile> file_;  // none: the bytes are in heap_
  std::size_t size_ = 0;
  bool complete_ = false;
};

}  // namespace shell
