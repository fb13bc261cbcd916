#include "lib/image_picker.hpp"
#include "shell/runtime.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "shell/base64.hpp"
#include "shell/platform.hpp"
#include "shell/text.hpp"
#include "shell/url.hpp"

namespace lumoria {

namespace {

constexpr std::string_view kInvalidFilePath = "invalid_file_path";
constexpr std::string_view kUnsupportedImageType = "unsupported_image_type";

// The last component of a POSIX path, ignoring trailing slashes; empty for "/", "."
// and "..", which name no file.
#ifndef _WIN32
std::string_view file_name_of(const std::filesystem::path& path) {
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  auto slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}
#else
// A Windows path is UTF-16 with either slash: its last component in UTF-8, empty where
// it does not convert.
std::string file_name_of(const std::filesystem::path& path) {
  std::wstring s = path.native();
  while (s.size() > 1 && (s.back() == L'/' || s.back() == L'\\')) s.pop_back();
  std::string name;
  try {
    auto u8 = std::filesystem::path(s).filename().u8string();
    name.assign(u8.begin(), u8.end());
  } catch (const std::exception&) {
    return {};
  }
  if (name == "." || name == "..") return {};
  return name;
}
#endif

using shell::base64_encode_into;
using shell::base64_encoded_size;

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

}  // namespace

std::string ad_image_reply(std::string_view name, std::string_view mime, std::span<const unsigned char> bytes) {
  ReplyFrame f = reply_frame(name, mime, bytes.size());
  char* o = f.text.data();
  base64_encode_into(bytes.data(), bytes.size(), o + f.base64_at);
  std::memcpy(o + f.data_url_at, o + f.base64_at, base64_encoded_size(bytes.size()));
  return std::move(f.text);
}

shell::Result<std::string> windows_file_url_to_path(std::string_view text) {
  auto invalid = [] { return shell::fail(std::string(kInvalidFilePath)); };
  auto url = shell::Url::parse(text);
  if (!url || url->scheme() != "file") return invalid();
  std::string_view rest = url->path();
  if (rest.empty() || rest.front() != '/') return invalid();
  rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (std::size_t at = 0;;) {
    auto slash = rest.find('/', at);
    segments.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string path;
  auto segment = segments.begin();
  if (url->host().empty()) {
    // A drive: "C:" (or the older "C|").
    const std::string_view drive = *segment++;
    const bool letter = drive.size() == 2 && ((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z'));
    if (!letter || (drive[1] != ':' && drive[1] != '|')) return invalid();
    path = {drive[0], ':'};
    if (segment == segments.end()) return path + "\\";
  } else {
    path = "\\\\" + url->host();
  }
  for (; segment != segments.end(); ++segment) {
    std::string name = shell::percent_decode(*segment);
    // A decoded separator or NUL would name another file than the URL's segments do.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || !shell::is_valid_utf8(name))
      return invalid();
    path += '\\';
    path += name;
  }
  return path;
}

shell::Result<std::filesystem::path> file_url_to_path(std::string_view text) {
#ifdef _WIN32
  auto path = windows_file_url_to_path(text);
  if (!path) return shell::fail(path.error());
  return std::filesystem::path(std::u8string(path->begin(), path->end()));
#else
  auto url = shell::Url::parse(text);
  // The parser already turns the host "localhost" of a file URL into no host.
  if (!url || url->scheme() != "file" || !url->host().empty()) return shell::fail(std::string(kInvalidFilePath));
  std::string path = shell::percent_decode(url->path());
  // A NUL cannot be part of a POSIX path.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return shell::fail(std::string(kInvalidFilePath));
  return std::filesystem::path(std::move(path));
#endif
}

std::optional<std::string_view> ad_image_mime(const std::filesystem::path& path) {
  const auto file_name = file_name_of(path);
  std::string_view name = file_name;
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
shell::Result<std::string> read_rest(shell::InputFile& file, std::uintmax_t limit) {
  auto size = file.size();
  if (!size) return shell::fail(size.error());
  auto hint = std::min<std::uintmax_t>(*size, limit);
  std::string bytes(static_cast<std::size_t>(hint), '\0');
  std::size_t got = 0;
  for (;;) {
    shell::Result<std::size_t> n;
    if (got < bytes.size()) {
      n = file.read({reinterpret_cast<std::uint8_t*>(bytes.data()) + got, bytes.size() - got});
    } else {
      // Full as announced: a small read tells the end from a file that grew.
      std::uint8_t probe[16384];
      n = file.read(probe);
      if (n && *n > 0) bytes.append(reinterpret_cast<const char*>(probe), *n);
    }
    if (!n) return shell::fail(n.error());
    if (*n == 0) break;
    got += *n;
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
shell::Result<std::optional<std::string>> stream_ad_image_reply(shell::InputFile& file, std::size_t size,
                                                                std::string_view name, std::string_view mime) {
  constexpr std::size_t kChunk = 3 * 64 * 1024;  // whole Base64 groups, so chunks join seamlessly
  ReplyFrame f = reply_frame(name, mime, size);
  std::vector<unsigned char> chunk(kChunk);
  std::size_t done = 0;
  for (;;) {
    std::size_t filled = 0;
    while (filled < kChunk) {
      auto n = file.read({chunk.data() + filled, kChunk - filled});
      if (!n) return shell::fail(n.error());
      if (*n == 0) break;
      filled += *n;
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
  // Only a regular file is an image; opening one never waits (a FIFO's open would wait
  // for a writer, holding a pool thread and the page's promise for good).
  auto file = shell::InputFile::open_regular(path);
  if (!file) return shell::fail(file.error());
  auto size = file->size();
  if (!size) return shell::fail(size.error());
  if (*size > limit) return shell::fail(std::string(kImageTooLarge));
  auto streamed = stream_ad_image_reply(*file, static_cast<std::size_t>(*size), name, mime);
  if (!streamed) return shell::fail(streamed.error());
  if (*streamed) return std::move(**streamed);
  // It changed while it was read (or announced no size, as the files of /proc): once
  // more from the start, whole.
  if (auto rewound = file->rewind(); !rewound) return shell::fail(rewound.error());
  auto bytes = read_rest(*file, limit);
  if (!bytes) return shell::fail(bytes.error());
  return ad_image_reply(name, mime, {reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()});
}

shell::BytesAnswer ad_image_answer(std::string_view name, std::string_view mime, shell::SealedBytes bytes) {
  shell::BytesAnswer a;
  a.members = {{"name", std::string(name), false},
               {"mime", std::string(mime), false},
               {"base64", "", true},
               {"dataUrl", "data:" + std::string(mime) + ";base64,", true}};
  a.bytes = std::move(bytes);
  return a;
}

shell::Result<AdImageAnswer> read_ad_image(const std::filesystem::path& path, std::string_view name,
                                           std::string_view mime, std::uintmax_t limit) {
  auto bytes = shell::SealedBytes::create();
  if (!bytes) {
    auto reply = read_ad_image_reply(path, name, mime, limit);
    if (!reply) return shell::fail(reply.error());
    return AdImageAnswer(std::move(*reply));
  }
  auto file = shell::InputFile::open_regular(path);
  if (!file) return shell::fail(file.error());
  auto size = file->size();
  if (!size) return shell::fail(size.error());
  if (*size > limit) return shell::fail(std::string(kImageTooLarge));
  // The size announced is only a hint (the file may change meanwhile, or announce none,
  // as the files of /proc): the limit holds for what is moved.
  auto moved = bytes->file().append_rest_of(*file, limit);
  if (!moved) return shell::fail(moved.error());
  if (*moved > limit) return shell::fail(std::string(kImageTooLarge));
  if (auto sealed = bytes->seal(); !sealed) return shell::fail(sealed.error());
  return AdImageAnswer(ad_image_answer(name, mime, std::move(*bytes)));
}

shell::Result<std::optional<AdImageAnswer>> pick_ad_image_blocking(const shell::AppHandle& app) {
  shell::FileDialogOptions options;
  options.title = std::string(kPickerTitle);
  options.filters.push_back(shell::FileFilter{"Images", {"png", "jpg", "jpeg", "webp"}});
  auto picked = app.pick_file(options);
  if (!picked) return shell::fail(picked.error());
  if (!*picked) return std::optional<AdImageAnswer>{};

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
  const auto file_name = file_name_of(path);
  std::string_view name = file_name;
  if (name.empty() || !shell::is_valid_utf8(name)) name = "image";
  auto answer = read_ad_image(path, name, *mime, kMaxAdImageBytes);
  if (!answer) return shell::fail(answer.error());
  return std::optional<AdImageAnswer>(std::move(*answer));
}

shell::Task<shell::Result<std::optional<AdImageAnswer>>> pick_ad_image(shell::AppHandle app) {
  using Answer = shell::Result<std::optional<AdImageAnswer>>;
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
