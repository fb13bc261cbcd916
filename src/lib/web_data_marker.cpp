#include "lib/web_data_marker.hpp"

#include "lib/desktop.hpp"
#include "shell/platform.hpp"
#include "shell/text.hpp"

namespace lumoria {

namespace {

// A marker holds a few bytes; anything much longer is no version of ours.
constexpr std::size_t kMaxMarkerBytes = 4096;

}  // namespace

std::optional<std::string> trim_utf8_white_space(std::string_view text) {
  if (!shell::is_valid_utf8(text)) return std::nullopt;
  return std::string(shell::trim_unicode_white_space(text));
}

void ensure_auth_ui_cache(const shell::AppHandle& app) {
  auto dir = app.local_data_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (!std::filesystem::is_directory(*dir, ec)) return;

  const auto marker = *dir / kAuthUiCacheMarker;
  // Missing, unreadable or not UTF-8: an old version.
  std::string current;
  if (auto text = shell::read_file(marker, kMaxMarkerBytes)) current = trim_utf8_white_space(*text).value_or("");
  if (current == kAuthUiCacheVersion) return;

  // The wipe runs in the background; the marker does not wait for it.
  if (auto window = app.get_window_by_label(kMainWindow)) (void)window->clear_browsing_data();
  // As the site permission store is written: a link in the marker's place is replaced,
  // never written through, and the file is the user's alone.
  (void)shell::write_private_file(marker, kAuthUiCacheVersion);
}

}  // namespace lumoria
