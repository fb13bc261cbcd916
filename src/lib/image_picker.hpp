#pragma once
// The "pick_ad_image" command: the user picks an advertisement image, the page gets it
// back as Base64 and a data URL, with no file access of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app.hpp"
#include "shell/bytes_answer.hpp"
#include "shell/runtime.hpp"

namespace lumoria {

inline constexpr std::string_view kPickerTitle = "Choisir une image publicitaire";
// The reply holds the image twice in Base64 (about 2.7 times its size) while it is
// delivered, so the file is refused above this size rather than read.
inline constexpr std::uintmax_t kMaxAdImageBytes = 64ull * 1024 * 1024;
inline constexpr std::string_view kImageTooLarge = "image_too_large";

// The answer {"name":…,"mime":…,"base64":…,"dataUrl":"data:…;base64,…"}: the file's
// bytes in a sealed memory file with the description of that object, which the page's
// process builds from them; where the system makes no such file, the reply text itself,
// compact.
using AdImageAnswer = std::variant<shell::BytesAnswer, std::string>;

// Body of the command: the blocking part runs on the run time's blocking pool; nothing
// means the dialog was cancelled.
shell::Task<shell::Result<std::optional<AdImageAnswer>>> pick_ad_image(shell::AppHandle app);
// Dialog, checks and reading; blocks the calling thread.
shell::Result<std::optional<AdImageAnswer>> pick_ad_image_blocking(const shell::AppHandle& app);

// Pieces of the above, for their own tests.
// A local path for a "file:" URL by this system's rules, else "invalid_file_path": on
// POSIX one with no host or "localhost"; on Windows a drive-letter path, or a UNC path
// for another host.
shell::Result<std::filesystem::path> file_url_to_path(std::string_view url);
// The Windows rules on any system, the path as UTF-8 text: "file:///C:/a%20b.png" is
// "C:\a b.png", "file://server/share/x.png" is "\\server\share\x.png".
shell::Result<std::string> windows_file_url_to_path(std::string_view url);
// "image/png", "image/jpeg" or "image/webp" by the file name's extension, else nothing.
std::optional<std::string_view> ad_image_mime(const std::filesystem::path& path);
// The reply for the file at `path` under `name` and `mime`, its Base64 written straight
// into the reply; the file is refused above `limit` bytes, and so is anything but a
// regular file, at once; errors are display texts.
shell::Result<std::string> read_ad_image_reply(const std::filesystem::path& path, std::string_view name,
                                               std::string_view mime, std::uintmax_t limit);
// The answer for the file at `path`, with the same checks and errors as the reply below:
// its bytes moved into a sealed memory file by the kernel (where it can), never through a
// buffer of ours.
shell::Result<AdImageAnswer> read_ad_image(const std::filesystem::path& path, std::string_view name,
                                           std::string_view mime, std::uintmax_t limit);
// The image answer's description over `bytes`.
shell::BytesAnswer ad_image_answer(std::string_view name, std::string_view mime, shell::SealedBytes bytes);
// The reply for `bytes` already in memory.
std::string ad_image_reply(std::string_view name, std::string_view mime, std::span<const unsigned char> bytes);

}  // namespace lumoria
