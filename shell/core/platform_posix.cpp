// The platform functions on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "shell/platform.hpp"
#include "shell/text.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// $<variable> when it names an absolute path, else ~/<under_home>.
Result<fs::path> xdg_home(const char* variable, const char* under_home, const char* what) {
  if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / under_home;
  return fail(std::string("could not resolve the ") + what + " folder");
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, for the close's own error.
  int close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

std::string at_path(int e, const fs::path& path) { return os_error_text(e) + " at path " + path.string(); }

}  // namespace

Result<fs::path> program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return p;
}

Result<fs::path> local_data_home() { return xdg_home("XDG_DATA_HOME", ".local/share", "local data"); }

Result<fs::path> cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache", "cache"); }

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // Without blocking: the open of a FIFO would wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(at_path(errno, path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(at_path(errno, path));
  if (S_ISDIR(st.st_mode)) return fail(at_path(EISDIR, path));
  if (!S_ISREG(st.st_mode)) return fail(at_path(EINVAL, path));
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(at_path(errno, path));
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size())
      return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  constexpr mode_t kPrivate = 0600;
  fs::path tmp = path;
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivate));
  if (fd.get() < 0) return fail(at_path(errno, tmp));
  // From here the file beside `path` is ours, and goes again on any failure.
  // A file left by an older version may have been made with wider permissions.
  Status st = ::fchmod(fd.get(), kPrivate) == 0 ? ok() : fail(at_path(errno, tmp));
  for (std::size_t done = 0; st && done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = fail(at_path(n < 0 ? errno : EIO, tmp));
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (fd.close() != 0 && st) st = fail(at_path(errno, tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(at_path(errno, path));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace shell
