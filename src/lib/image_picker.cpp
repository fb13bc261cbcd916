#include "lib/image_picker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "shell/url.hpp"

namespace lumoria {

namespace {

constexpr std::string_view kInvalidFilePath = "invalid_file_path";
constexpr std::string_view kUnsupportedImageType = "unsupported_image_type";

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " + std::to_string(err) + ")";
}

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Whether a block holds nothing to escape; a fixed-length loop without an early exit,
// so the compiler can vectorize it.
constexpr std::size_t kScanBlock = 4096;
bool block_is_plain(const char* p) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < kScanBlock; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

// JSON string escaping as the reply's other texts get it. A Base64 text has nothing to
// escape, so whole blocks are copied as they are.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  for (; i + kScanBlock <= s.size(); i += kScanBlock) {
    if (block_is_plain(s.data() + i)) {
      out.append(s.data() + i, kScanBlock);
    } else {
      append_escaped(out, s.substr(i, kScanBlock));
    }
  }
  append_escaped(out, s.substr(i));
  out += '"';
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

// Table-driven: libsodium's encoder is constant-time, which an image does not need and
// which costs about five times as long on a large file.
std::string base64_encode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  char* o = out.data();
  const unsigned char* b = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (std::size_t rest = n - i) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | (rest == 2 ? std::uint32_t(b[i + 1]) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string serialize_picked_ad_image(const PickedAdImage& image) {
  std::string out;
  out.reserve(image.name.size() + image.mime.size() + image.base64.size() + image.data_url.size() + 64);
  out += "{\"name\":";
  append_json_string(out, image.name);
  out += ",\"mime\":";
  append_json_string(out, image.mime);
  out += ",\"base64\":";
  append_json_string(out, image.base64);
  out += ",\"dataUrl\":";
  append_json_string(out, image.data_url);
  out += '}';
  return out;
}

shell::Result<std::filesystem::path> file_url_to_path(std::string_view text) {
  auto url = shell::Url::parse(text);
  // The parser already turns the host "localhost" of a file URL into no host.
  if (!url || url->scheme() != "file" || !url->host().empty()) return shell::fail(std::string(kInvalidFilePath));
  const std::string& encoded = url->path();
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    }
    path += c;
  }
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
  if (!is_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

shell::Result<std::string> read_ad_image(const std::filesystem::path& path, std::uintmax_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return shell::fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return shell::fail(os_error_text(errno));
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit)
    return shell::fail(std::string(kImageTooLarge));

  // The size is only a hint: the file may change meanwhile, or not be a regular file,
  // so the limit is enforced on what is actually read.
  std::string bytes(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0, '\0');
  std::size_t got = 0;
  for (;;) {
    ssize_t n;
    if (got < bytes.size()) {
      n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    } else {
      // Full as announced: a small read tells the end from a file that grew.
      char probe[16384];
      n = ::read(fd.get(), probe, sizeof probe);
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

shell::Result<std::optional<PickedAdImage>> pick_ad_image_blocking(const shell::AppHandle& app) {
  shell::FileDialogOptions options;
  options.title = std::string(kPickerTitle);
  options.filters.push_back(shell::FileFilter{"Images", {"png", "jpg", "jpeg", "webp"}});
  auto picked = app.pick_file(options);
  if (!picked) return shell::fail(picked.error());
  if (!*picked) return std::optional<PickedAdImage>{};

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

  PickedAdImage image;
  {
    auto bytes = read_ad_image(path, kMaxAdImageBytes);
    if (!bytes) return shell::fail(bytes.error());
    image.base64 = base64_encode({reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()});
  }  // the raw bytes go before the data URL is built
  image.mime = std::string(*mime);
  image.data_url.reserve(5 + image.mime.size() + 8 + image.base64.size());
  image.data_url.append("data:").append(image.mime).append(";base64,").append(image.base64);
  std::string_view name = file_name_of(path);
  image.name = !name.empty() && is_utf8(name) ? std::string(name) : std::string("image");
  return std::optional<PickedAdImage>(std::move(image));
}

shell::Task<shell::Result<std::optional<PickedAdImage>>> pick_ad_image(shell::AppHandle app) {
  using Answer = shell::Result<std::optional<PickedAdImage>>;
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
