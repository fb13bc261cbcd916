#include "lib/image_picker.hpp"
#include "shell/runtime.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "shell/base64.hpp"
#include "shell/memory.hpp"
#include "shell/text.hpp"
#include "shell/url.hpp"

namespace lumoria {

namespace {

constexpr std::string_view kInvalidFilePath = "invalid_file_path";
constexpr std::string_view kUnsupportedImageType = "unsupported_image_type";

// The last component of a POSIX path, ignoring trailing slashes; empty for "/", "."
// and "..", which name no file.
std::string_view file_name_of(const std::filesystem::path& path) {
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  auto slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

using shell::base64_encode_into;
using shell::base64_encoded_size;
using shell::os_error_text;

// The reply for an image of `size` bytes at its exact length, with the two Base64 runs
// (the "base64" field and the tail of the data URL) left for the caller to fill. The
// Base64 alphabet needs no JSON escaping, so the runs are plain copies.
struct ReplyFrame {
  std::string text;
  std::size_t base64_at = 0;
  std::size_t data_url_at = 0;
};

ReplyFrame reply_frame(std::string_view name, std::string_view mime, std::size_t size) {
  std::string head = "{\"name\":\"";
  shell::append_json_escaped(head, name);
  head += "\",\"mime\":\"";
  shell::append_json_escaped(head, mime);
  head += "\",\"base64\":\"";
  std::string middle = "\",\"dataUrl\":\"data:";
  shell::append_json_escaped(middle, mime);
  middle += ";base64,";
  constexpr std::string_view tail = "\"}";
  const std::size_t b64 = base64_encoded_size(size);

  ReplyFrame f;
  // Sized once and written in place: no growth, no second copy of the image.
  const std::size_t total = head.size() + b64 + middle.size() + b64 + tail.size();
  f.text.reserve(total);
  shell::prefer_huge_pages(f.text.data(), total);
  f.text.resize(total);
  char* o = f.text.data();
  std::memcpy(o, head.data(), head.size());
  f.base64_at = head.size();
  std::memcpy(o + f.base64_at + b64, middle.data(), middle.size());
  f.data_url_at = f.base64_at + b64 + middle.size();
  std::memcpy(o + f.data_url_at + b64, tail.data(), tail.size());
  return f;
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

 private:
  int fd_;
};

}  // namespace

std::string ad_image_reply(std::string_view name, std::string_view mime, std::span<const unsigned char> bytes) {
  ReplyFrame f = reply_frame(name, mime, bytes.size());
  char* o = f.text.data();
  base64_encode_into(bytes.data(), bytes.size(), o + f.base64_at);
  std::memcpy(o + f.data_url_at, o + f.base64_at, base64_encoded_size(bytes.size()));
  return std::move(f.text);
}

shell::Result<std::filesystem::path> file_url_to_path(std::string_view text) {
  auto url = shell::Url::parse(text);
  // The parser already turns the host "localhost" of a file URL into no host.
  if (!url || url->scheme() != "file" || !url->host().empty()) return shell::fail(std::string(kInvalidFilePath));
  std::string path = shell::percent_decode(url->path());
  // A NUL cannot be part of a POSIX path.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return shell::fail(std::string(kInvalidFilePath));
  return std::filesystem::path(std::move(path));
}

std::optional<std::string_view> ad_image_mime(const std::filesystem::path& path) {
  std::string_view name = file_name_of(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!shell::is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = shell::ascii_lowercase(ext);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

namespace {

// The rest of an open regular file. Its size is only a hint: the file may change
// meanwhile, so the limit is enforced on what is actually read.
shell::Result<std::string> read_rest(int fd, std::uintmax_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return shell::fail(os_error_text(errno));
  auto hint = std::min<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size), limit);
  std::string bytes(static_cast<std::size_t>(hint), '\0');
  std::size_t got = 0;
  for (;;) {
    ssize_t n;
    if (got < bytes.size()) {
      n = ::read(fd, bytes.data() + got, bytes.size() - got);
    } else {
      // Full as announced: a small read tells the end from a file that grew.
      char probe[16384];
      n = ::read(fd, probe, sizeof probe);
      if (n > 0) bytes.append(probe, static_cast<std::size_t>(n));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return shell::fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > limit) return shell::fail(std::string(kImageTooLarge));
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

namespace {

// Reads a regular file of `size` bytes straight into the reply, a few chunks at a time,
// so that the raw bytes are never held whole. Nothing when the file turned out to have
// another length than announced (it changed meanwhile): the caller then reads it whole.
shell::Result<std::optional<std::string>> stream_ad_image_reply(int fd, std::size_t size, std::string_view name,
                                                                std::string_view mime) {
  constexpr std::size_t kChunk = 3 * 64 * 1024;  // whole Base64 groups, so chunks join seamlessly
  ReplyFrame f = reply_frame(name, mime, size);
  std::vector<unsigned char> chunk(kChunk);
  std::size_t done = 0;
  for (;;) {
    std::size_t filled = 0;
    while (filled < kChunk) {
      ssize_t n = ::read(fd, chunk.data() + filled, kChunk - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return shell::fail(os_error_text(errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    if (filled > size - done) return std::optional<std::string>{};  // it grew
    base64_encode_into(chunk.data(), filled, f.text.data() + f.base64_at + done / 3 * 4);
    done += filled;
    if (filled < kChunk) break;
  }
  if (done != size) return std::optional<std::string>{};  // it shrank
  std::memcpy(f.text.data() + f.data_url_at, f.text.data() + f.base64_at, base64_encoded_size(size));
  return std::optional<std::string>(std::move(f.text));
}

}  // namespace

shell::Result<std::string> read_ad_image_reply(const std::filesystem::path& path, std::string_view name,
                                               std::string_view mime, std::uintmax_t limit) {
  // Only a regular file is an image. Opening without blocking: a FIFO's open would wait
  // for a writer, holding a pool thread and the page's promise for good; a terminal is
  // never made ours.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return shell::fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return shell::fail(os_error_text(errno));
  // What read() says of a folder, and of anything else "unsuitable for reading" (a
  // pipe, a socket, a device, which may never end or never answer).
  if (S_ISDIR(st.st_mode)) return shell::fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return shell::fail(os_error_text(EINVAL));
  // Reads then wait as usual (without it a mandatory lock would answer EAGAIN).
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return shell::fail(os_error_text(errno));
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return shell::fail(std::string(kImageTooLarge));
  auto streamed = stream_ad_image_reply(fd.get(), static_cast<std::size_t>(st.st_size), name, mime);
  if (!streamed) return shell::fail(streamed.error());
  if (*streamed) return std::move(**streamed);
  // It changed while it was read (or announced no size, as the files of /proc): once
  // more from the start, whole.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return shell::fail(os_error_text(errno));
  auto bytes = read_rest(fd.get(), limit);
  if (!bytes) return shell::fail(bytes.error());
  return ad_image_reply(name, mime, {reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()});
}

shell::Result<std::optional<std::string>> pick_ad_image_blocking(const shell::AppHandle& app) {
  shell::FileDialogOptions options;
  options.title = std::string(kPickerTitle);
  options.filters.push_back(shell::FileFilter{"Images", {"png", "jpg", "jpeg", "webp"}});
  auto picked = app.pick_file(options);
  if (!picked) return shell::fail(picked.error());
  if (!*picked) return std::optional<std::string>{};

  std::filesystem::path path;
  if (auto* local = std::get_if<std::filesystem::path>(&**picked)) {
    path = *local;
  } else {
    auto converted = file_url_to_path(std::get<std::string>(**picked));
    if (!converted) return shell::fail(converted.error());
    path = std::move(*converted);
  }

  // Decided by the name alone, before the file is opened.
  auto mime = ad_image_mime(path);
  if (!mime) return shell::fail(std::string(kUnsupportedImageType));
  std::string_view name = file_name_of(path);
  if (name.empty() || !shell::is_valid_utf8(name)) name = "image";
  auto reply = read_ad_image_reply(path, name, *mime, kMaxAdImageBytes);
  if (!reply) return shell::fail(reply.error());
  return std::optional<std::string>(std::move(*reply));
}

shell::Task<shell::Result<std::optional<std::string>>> pick_ad_image(shell::AppHandle app) {
  using Answer = shell::Result<std::optional<std::string>>;
  // Spawned on the blocking pool by hand, with the job named before the co_await:
  // GCC 12 copies a lambda temporary inside a co_await operand bit by bit, which
  // releases its captured handle twice (Runtime::run_blocking has that shape).
  auto job = [app]() -> shell::Task<Answer> { co_return pick_ad_image_blocking(app); };
  std::string failure;
  try {
    co_return co_await asio::co_spawn(app.runtime().blocking_executor(), std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return shell::fail(failure);
}

}  // namespace lumoria
