#include "lib/web_data_marker.hpp"

#include <cstdint>
#include <system_error>

#include "lib/desktop.hpp"
#include "shell/platform.hpp"
#include "shell/text.hpp"

namespace lumoria {

namespace {

// Decodes one UTF-8 sequence at `text[i]`; none for an ill-formed one (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

}  // namespace

std::optional<std::string> trim_utf8_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!decode(text, i)) return std::nullopt;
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
  if (auto text = shell::platform::read_file(marker)) current = trim_utf8_white_space(*text).value_or("");
  if (current == kAuthUiCacheVersion) return;

  // The wipe runs in the background; the marker does not wait for it.
  if (auto window = app.get_window_by_label(kMainWindow)) (void)window->clear_browsing_data();
  (void)shell::platform::write_file(marker, kAuthUiCacheVersion);
}

}  // namespace lumoria
