#include "shell/package_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "shell/memory.hpp"

namespace shell {

namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PackageBytes::PackageBytes(std::vector<std::uint8_t> bytes)
    : heap_(std::move(bytes)), size_(heap_.size()), complete_(true) {}

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : heap_(std::move(other.heap_)),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      complete_(std::exchange(other.complete_, false)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
  if (this != &other) {
    release();
    heap_ = std::move(other.heap_);
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
    complete_ = std::exchange(other.complete_, false);
  }
  return *this;
}

PackageBytes::~PackageBytes() { release(); }

void PackageBytes::release() {
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
  heap_.clear();
  size_ = 0;
  complete_ = false;
}

PackageBytes PackageBytes::for_writing(std::size_t expected) {
  PackageBytes p;
  // Writes to the file count against the file size limit, and passing it kills the
  // process (SIGXFSZ): under any such limit the heap holds the package.
  rlimit file_size{};
  if (::getrlimit(RLIMIT_FSIZE, &file_size) == 0 && file_size.rlim_cur == RLIM_INFINITY)
    p.fd_ = ::memfd_create("lumoria-update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (p.fd_ < 0 && expected > 0) {
    p.heap_.reserve(expected);
    prefer_huge_pages(p.heap_.data(), p.heap_.capacity());
  }
  return p;
}

Status PackageBytes::append(std::span<const std::uint8_t> chunk) {
  if (complete_) return fail("the update package is complete already");
  if (fd_ < 0) {
    std::size_t capacity = heap_.capacity();
    heap_.insert(heap_.end(), chunk.begin(), chunk.end());
    if (heap_.capacity() != capacity) prefer_huge_pages(heap_.data(), heap_.capacity());
    size_ = heap_.size();
    return ok();
  }
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("could not hold the update package"));
    }
    chunk = chunk.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
  }
  return ok();
}

Status PackageBytes::finish() {
  if (complete_) return ok();
  if (fd_ >= 0 && size_ > 0) {
    // Sealed, the file's bytes can no longer change, so the bytes the signature check
    // reads are the bytes the install step reads. The file was never mapped writable, so
    // sealing future writes is enough; a full write seal walks every page of it first
    // (about 3.5 ms for 256 MiB), and stands in on kernels without the other.
    constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (::fcntl(fd_, F_ADD_SEALS, kFixed | F_SEAL_FUTURE_WRITE) != 0 &&
        ::fcntl(fd_, F_ADD_SEALS, kFixed | F_SEAL_WRITE) != 0)
      return fail(system_error("could not seal the update package"));
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) return fail(system_error("could not read the update package"));
    map_ = m;
  }
  // The mapping keeps the file: its descriptor is not needed while the package waits.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  complete_ = true;
  return ok();
}

std::span<const std::uint8_t> PackageBytes::bytes() const {
  if (map_) return {static_cast<const std::uint8_t*>(map_), size_};
  return heap_;
}

bool operator==(const PackageBytes& a, const std::vector<std::uint8_t>& b) {
  auto bytes = a.bytes();
  return std::equal(bytes.begin(), bytes.end(), b.begin(), b.end());
}

}  // namespace shell
