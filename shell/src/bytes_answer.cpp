#include "shell/bytes_answer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "shell/base64.hpp"
#include "shell/memory.hpp"
#include "shell/text.hpp"

namespace shell {

namespace {

std::string system_error(std::string_view what) { return std::string(what) + ": " + os_error_text(errno); }

bool is_utf8_without_nul(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

}  // namespace

// ---------------------------------------------------------------- sealed bytes

SealedBytes::SealedBytes(SealedBytes&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      sealed_(std::exchange(other.sealed_, false)) {}

SealedBytes& SealedBytes::operator=(SealedBytes&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    sealed_ = std::exchange(other.sealed_, false);
  }
  return *this;
}

SealedBytes::~SealedBytes() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SealedBytes> SealedBytes::create() {
  rlimit file_size{};
  if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0 || file_size.rlim_cur != RLIM_INFINITY)
    return fail("no memory file under a file size limit");
  SealedBytes b;
  b.fd_ = ::memfd_create("lumoria-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (b.fd_ < 0) return fail(system_error("no memory file"));
  return b;
}

Result<SealedBytes> SealedBytes::copy_of(std::span<const unsigned char> bytes) {
  auto b = create();
  if (!b) return b;
  while (!bytes.empty()) {
    ssize_t n = ::write(b->fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("could not write the memory file"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (auto s = b->seal(); !s) return fail(s.error());
  return b;
}

Status SealedBytes::seal() {
  if (sealed_) return ok();
  if (fd_ < 0) return fail("no memory file");
  // Never mapped writable here, so the write seal holds at once.
  if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(system_error("could not seal the memory file"));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(system_error("could not read the memory file"));
  size_ = static_cast<std::size_t>(st.st_size);
  sealed_ = true;
  return ok();
}

Status SealedBytes::read_at(std::size_t offset, std::span<unsigned char> out) const {
  if (!sealed_ || offset > size_ || out.size() > size_ - offset) return fail("outside the memory file");
  while (!out.empty()) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error("could not read the memory file"));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::size_t>(n);
  }
  return ok();
}

// ---------------------------------------------------------------- the answer

bool BytesAnswer::plain_texts() const {
  for (const Member& m : members)
    if (!is_utf8_without_nul(m.key) || !is_utf8_without_nul(m.text)) return false;
  return true;
}

Result<std::string> bytes_answer_json(const BytesAnswer& answer) {
  if (answer.bytes.fd() >= 0 && !answer.bytes.sealed()) return fail("the answer's bytes are not sealed");
  const std::size_t size = answer.bytes.size();
  const std::size_t b64 = base64_encoded_size(size);
  // The text around the Base64 runs first: the reply is then sized once and each run
  // written in place (the alphabet needs no JSON escaping).
  std::vector<std::string> pieces{"{"};  // the text before each run, then the tail
  for (const BytesAnswer::Member& m : answer.members) {
    std::string& p = pieces.back();
    if (&m != &answer.members.front()) p += ',';
    p += '"';
    append_json_escaped(p, m.key);
    p += "\":\"";
    append_json_escaped(p, m.text);
    if (m.then_base64) pieces.emplace_back();
    pieces.back() += '"';
  }
  pieces.back() += '}';
  std::size_t total = (pieces.size() - 1) * b64;
  for (const std::string& p : pieces) total += p.size();

  std::string text;
  text.reserve(total);
  prefer_huge_pages(text.data(), total);
  text.resize(total);
  std::vector<char*> runs;
  char* o = text.data();
  for (const std::string& p : pieces) {
    if (&p != &pieces.front()) {
      runs.push_back(o);
      o += b64;
    }
    o = static_cast<char*>(std::memcpy(o, p.data(), p.size())) + p.size();
  }
  if (runs.empty()) return text;
  // The first run from the file a chunk of whole Base64 groups at a time, the others
  // copied from it.
  constexpr std::size_t kChunk = 3 * 64 * 1024;
  std::vector<unsigned char> chunk(std::min(kChunk, size));
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(kChunk, size - done);
    if (auto s = answer.bytes.read_at(done, {chunk.data(), n}); !s) return fail(s.error());
    base64_encode_into(chunk.data(), n, runs.front() + done / 3 * 4);
    done += n;
  }
  for (char* run : runs) {
    if (run != runs.front()) std::memcpy(run, runs.front(), b64);
  }
  return text;
}

}  // namespace shell
