/*
 * Holds a downloaded update package either in an in-memory file or on the heap, and gives one
 * read-only view of it. for_writing picks the store, and append adds chunks until finish marks the
 * package complete. After that append is refused, and a non-empty file has been sealed and mapped.
 * bytes() reads from the file when one is held, else from the heap.
 */
#include "shell/package_bytes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "shell/platform.hpp"

namespace shell {

PackageBytes::PackageBytes(std::vector<std::uint8_t> bytes)
    : heap_(std::move(bytes)), size_(heap_.size()), complete_(true) {}

// A moved-from package is left empty and incomplete, with no file.
PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : heap_(std::move(other.heap_)),
      file_(std::exchange(other.file_, std::nullopt)),
      size_(std::exchange(other.size_, 0)),
      complete_(std::exchange(other.complete_, false)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
  if (this != &other) {
    // The target drops its own bytes first, then takes over the other's store.
    release();
    heap_ = std::move(other.heap_);
    file_ = std::exchange(other.file_, std::nullopt);
    size_ = std::exchange(other.size_, 0);
    complete_ = std::exchange(other.complete_, false);
  }
  return *this;
}

PackageBytes::~PackageBytes() { release(); }

void PackageBytes::release() {
  file_.reset();
  heap_.clear();
  size_ = 0;
  complete_ = false;
}

PackageBytes PackageBytes::for_writing(std::size_t expected) {
  PackageBytes p;
  // Where no in-memory file can be had (or writing one could end the process, under a
  // file size limit) the heap holds the package.
  p.file_ = MemoryFile::create("lumoria-update-package");
  // A positive expected size is reserved up front, so appends up to that size do not reallocate.
  if (!p.file_ && expected > 0) {
    p.heap_.reserve(expected);
    prefer_huge_pages(p.heap_.data(), p.heap_.capacity());
  }
  return p;
}

Status PackageBytes::append(std::span<const std::uint8_t> chunk) {
  if (complete_) return fail("the update package is complete already");
  if (!file_) {
    std::size_t capacity = heap_.capacity();
    heap_.insert(heap_.end(), chunk.begin(), chunk.end());
    // A changed capacity means the vector reallocated, so the new block is offered huge pages
    // again.
    if (heap_.capacity() != capacity) prefer_huge_pages(heap_.data(), heap_.capacity());
    size_ = heap_.size();
    return ok();
  }
  auto st = file_->append(chunk);
  // The size is read from the file even when the append failed, so it matches what the file holds.
  size_ = file_->size();
  if (!st) return fail("could not hold the update package: " + st.error());
  return ok();
}

Status PackageBytes::finish() {
  if (complete_) return ok();
  if (file_ && size_ > 0) {
    // Sealed, the file's bytes can no longer change, so the bytes the signature check
    // reads are the bytes the install step reads.
    if (auto st = file_->seal(); !st) return fail("could not seal the update package: " + st.error());
    if (auto st = file_->map(); !st) return fail("could not read the update package: " + st.error());
  } else {
    // An empty file is dropped, so bytes() then falls back to the heap.
    file_.reset();
  }
  complete_ = true;
  return ok();
}

std::span<const std::uint8_t> PackageBytes::bytes() const {
  if (file_) return file_->bytes();
  return heap_;
}

bool operator==(const PackageBytes& a, const std::vector<std::uint8_t>& b) {
  auto bytes = a.bytes();
  return std::equal(bytes.begin(), bytes.end(), b.begin(), b.end());
}

}  // namespace shell
