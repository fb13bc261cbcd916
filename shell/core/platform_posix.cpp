// The platform functions on Linux and other POSIX systems (see platform.hpp).
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/platform.hpp"
#include "shell/text.hpp"

namespace shell {

namespace fs = std::filesystem;

// Calls getrandom until every byte of out is filled: a call may fill only part of the span, and a
// call that fills nothing is simply made again.
void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

Result<fs::path> program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return p;
}

namespace {
// $<variable> when it names an absolute path, else ~/<under_home>.
Result<fs::path> xdg_home(const char* variable, const char* under_home, const char* what) {
  // Only an absolute value counts: XDG_DATA_HOME="data", or an empty one, falls back to
  // $HOME/.local/share.
  if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') return fs::path(xdg);
  // An unset or empty HOME leaves no answer, and the call fails with the text naming `what`.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / under_home;
  return fail(std::string("could not resolve the ") + what + " folder");
}
}  // namespace

Result<fs::path> local_data_home() { return xdg_home("XDG_DATA_HOME", ".local/share", "local data"); }

Result<fs::path> cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache", "cache"); }

Status restart_program(const fs::path& program, const std::vector<std::string>& args) {
  std::fflush(nullptr);
  std::vector<char*> argv;
  // The pointers view the strings of args, which outlive the call; execv wants a null-terminated
  // array of non-const pointers and does not change the strings.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail(program.string() + ": " + std::strerror(errno));
}

Status open_with_shell(const fs::path& program, const std::string&) {
  return fail(program.string() + ": there is no Windows shell here");
}

std::optional<std::size_t> current_thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
  std::size_t size = 0;
  int e = pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  if (e) return std::nullopt;
  return size;
}

void prefer_huge_pages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
  // kHuge is 2 MiB; a buffer under 8 MiB is left alone.
  if (n < 4 * kHuge) return;
  // The range shrinks inward to whole huge pages: p at 4 GiB + 1 MiB with n of 10 MiB gives begin
  // 4 GiB + 2 MiB and end 4 GiB + 10 MiB, an 8 MiB hint.
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void* allocate_aligned(std::size_t size, std::size_t align) {
  void* p = nullptr;
  if (::posix_memalign(&p, align, size) != 0) return nullptr;
  return p;
}

void free_aligned(void* p) { std::free(p); }

void write_to_stderr(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

// ---------------------------------------------------------------- files

namespace {

// Repeats write until all size bytes are out, retrying EINTR; a write of zero bytes is reported as
// EIO so the loop cannot spin.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail(os_error_text(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

std::string at_path(int e, const fs::path& path) { return os_error_text(e) + " at path " + path.string(); }

}  // namespace

Status write_private_file(const fs::path& path, std::string_view bytes) {
  constexpr mode_t kPrivate = 0600;
  fs::path tmp = path;
  tmp += ".tmp";
  // The temporary file is path plus ".tmp"; O_NOFOLLOW refuses a link at that name, and O_TRUNC
  // drops any bytes already in a file of that name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivate);
  if (fd < 0) return fail(at_path(errno, tmp));
  // From here the file beside `path` is ours, and goes again on any failure.
  // A file left by an older version may have been made with wider permissions.
  Status st = ::fchmod(fd, kPrivate) == 0 ? ok() : fail(at_path(errno, tmp));
  if (st) {
    st = write_all(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!st) st = fail(st.error() + " at path " + tmp.string());
  }
  // A failed close counts only when nothing failed before, so the first error is the one answered.
  if (::close(fd) != 0 && st) st = fail(at_path(errno, tmp));
  // The rename replaces path in one step, so readers see either the old file or the whole new one.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(at_path(errno, path));
  // Any failure, the rename's included, removes the temporary file.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  auto st = write_all(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (::close(fd) != 0 && st) st = fail(os_error_text(errno));
  return st;
}

Status overwrite_existing_file(const fs::path& path, std::string_view bytes) {
  // Without O_CREAT nothing is created; O_NOFOLLOW refuses a link as the last part of the path,
  // and O_NONBLOCK makes a FIFO with no reader fail at once instead of waiting.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return fail(at_path(errno, path));
  struct stat st {};
  Status s = ::fstat(fd, &st) != 0 ? fail(at_path(errno, path)) : ok();
  if (s && !S_ISREG(st.st_mode)) s = fail(at_path(EINVAL, path));
  // Truncated first so shorter contents leave no old tail: 10 old bytes overwritten by 4 leave a
  // 4-byte file.
  if (s && ::ftruncate(fd, 0) != 0) s = fail(at_path(errno, path));
  if (s) s = write_all(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (::close(fd) != 0 && s) s = fail(at_path(errno, path));
  return s;
}

Result<InputFile> InputFile::open_regular(const fs::path& path) {
  // The result is wrapped at once so the destructor closes the descriptor on every failure below;
  // a failed open leaves -1, which the destructor skips.
  InputFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  int fd = fd_of(file.handle_);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  // What read() says of a folder, and of anything else "unsuitable for reading" (a
  // pipe, a socket, a device, which may never end or never answer).
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
  // Reads then wait as usual (without it a mandatory lock would answer EAGAIN).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
InputFile::~InputFile() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

Result<std::uint64_t> InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_of(handle_), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Status InputFile::rewind() {
  if (::lseek(fd_of(handle_), 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  return ok();
}

Result<OutputFile> OutputFile::create_new(const fs::path& path) {
  // O_EXCL with O_CREAT fails with EEXIST when anything, a link included, is already at path; the
  // mode is 0644 less the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(at_path(errno, path));
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
OutputFile::~OutputFile() { (void)close(); }

Status OutputFile::write(std::span<const std::uint8_t> bytes) { return write_all(fd_of(handle_), bytes.data(), bytes.size()); }

Status OutputFile::close() {
  if (handle_ < 0) return ok();
  // The handle is cleared before ::close, so a later close() or the destructor does nothing, even
  // when this close failed.
  int fd = fd_of(std::exchange(handle_, -1));
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return ok();
}

Result<fs::path> make_private_dir(const fs::path& root, std::string_view prefix) {
  // mkdtemp replaces the six X characters in place and creates the directory with mode 0700; the
  // error names the template.
  std::string tmpl = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(os_error_text(errno) + " at path " + tmpl);
  return fs::path(tmpl);
}

Status make_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return ok();
  int e = errno;
  struct stat st;
  // EEXIST is accepted only when lstat, which does not follow links, finds a directory; otherwise
  // the saved mkdir errno is reported, since lstat may change errno.
  if (e != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(at_path(e, path));
  return ok();
}

// ---------------------------------------------------------------- in-memory files

std::optional<MemoryFile> MemoryFile::create(const char* name) {
  // Writes to the file count against the file size limit, and passing it kills the
  // process (SIGXFSZ).
  rlimit file_size{};
  // Any finite limit, however large, means no in-memory file.
  if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0 || file_size.rlim_cur != RLIM_INFINITY) return std::nullopt;
  MemoryFile file;
  // MFD_ALLOW_SEALING is what lets seal() add seals later.
  file.fd_ = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file.fd_ < 0) return std::nullopt;
  return file;
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MemoryFile::~MemoryFile() { release(); }

void MemoryFile::release() {
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

// Each write lands at the descriptor's offset, the end, and size_ grows by what was written; a
// partial write loops on the rest.
Status MemoryFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
  }
  return ok();
}

Status MemoryFile::seal() {
  // The file is never mapped writable, so sealing future writes is enough; a full write
  // seal walks every page of it first (about 3.5 ms for 256 MiB), and stands in on
  // kernels without the other.
  constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  // F_SEAL_FUTURE_WRITE is tried first and F_SEAL_WRITE only when the kernel refuses it; only the
  // second failure's errno is answered. Either way the size is fixed and no further seal can be
  // added.
  if (::fcntl(fd_, F_ADD_SEALS, kFixed | F_SEAL_FUTURE_WRITE) != 0 && ::fcntl(fd_, F_ADD_SEALS, kFixed | F_SEAL_WRITE) != 0)
    return fail(std::strerror(errno));
  return ok();
}

Status MemoryFile::map() {
  // An empty file cannot be mapped: mmap refuses a zero length, so this call fails.
  void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return fail(std::strerror(errno));
  map_ = m;
  // The mapping keeps the file: its descriptor is not needed while the bytes wait.
  ::close(fd_);
  fd_ = -1;
  return ok();
}

Result<std::uint64_t> MemoryFile::append_rest_of(InputFile& file, std::uint64_t max_bytes) {
  // sendfile and read both take bytes from the input's current offset and move it forward, so the
  // copy starts where earlier reads stopped.
  const int from = fd_of(file.handle_);
  std::uint64_t moved = 0;
  bool by_kernel = true;
  std::vector<std::uint8_t> buffer;
  // Asks for one byte past the limit, up to 1 GiB a call: with max_bytes 100 and a 150-byte file,
  // 101 bytes move and the loop ends, telling the caller the file is too large.
  while (moved <= max_bytes) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes - moved + 1, 1u << 30));
    ssize_t n;
    if (by_kernel) {
      n = ::sendfile(fd_, from, nullptr, want);
      // A file the kernel cannot move this way (some of /proc) is read and written.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && moved == 0) {
        by_kernel = false;
        continue;
      }
      // sendfile wrote into fd_ without going through append, so size_ is counted here.
      if (n > 0) size_ += static_cast<std::size_t>(n);
    } else {
      buffer.resize(3 * 64 * 1024);
      n = ::read(from, buffer.data(), std::min(buffer.size(), want));
      if (n > 0) {
        if (auto put = append({buffer.data(), static_cast<std::size_t>(n)}); !put) return fail(put.error());
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    moved += static_cast<std::uint64_t>(n);
  }
  return moved;
}

Status MemoryFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Needs the descriptor, so it works only before map(); offset is checked first so that size_ -
  // offset cannot wrap: with size 10, offset 8 and 3 bytes wanted, 3 > 2 fails.
  if (fd_ < 0 || offset > size_ || out.size() > size_ - offset) return fail("outside the in-memory file");
  while (!out.empty()) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "the in-memory file ended early");
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

std::span<const std::uint8_t> MemoryFile::bytes() const {
  // Empty until map() succeeds.
  if (!map_) return {};
  return {static_cast<const std::uint8_t*>(map_), size_};
}

}  // namespace shell
