#include "shell/download_name.hpp"

#include <optional>

#include "shell/text.hpp"

namespace shell {

namespace {

// The character starting at `s[i]` and its length in bytes; none for bytes that are
// not well-formed UTF-8 (overlong forms and surrogates included).
struct Char {
  char32_t code;
  std::size_t size;
};
std::optional<Char> next_char(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return Char{lead, 1};
  std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (size == 0 || lead > 0xF4 || i + size > s.size()) return std::nullopt;
  char32_t code = lead & (0x7F >> size);
  for (std::size_t k = 1; k < size; ++k) {
    if ((b(k) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Char{code, size};
}

// Controls would let a name break lines or escape a terminal; the direction marks and
// overrides would make "exe.txt" read as a text file's name.
bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Where the extension starts ("report.csv": 6, "logs.tar.gz": 4), or npos. Only a short
// word after the last dot counts, and only after a non-empty stem: ".profile" has none
// and "Meeting notes 2.final draft" none either.
std::size_t extension_start(std::string_view name) {
  constexpr std::size_t kMaxExtension = 16;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot > kMaxExtension ||
      name.find(' ', dot) != std::string_view::npos)
    return std::string_view::npos;
  // A compressed tar keeps both parts together.
  if (dot > 4) {
    std::string_view before = name.substr(dot - 4, 4);
    if (before == ".tar" || before == ".TAR") return dot - 4;
  }
  return dot;
}

// The longest prefix of `text` (valid UTF-8) within `max` bytes.
std::string_view cut_on_character(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  if (std::size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);

  std::string clean;
  clean.reserve(suggested.size());
  for (std::size_t i = 0; i < suggested.size();) {
    auto c = next_char(suggested, i);
    if (!c) {
      clean += '_';
      ++i;
      continue;
    }
    if (!dropped(c->code)) clean.append(suggested, i, c->size);
    i += c->size;
  }

  // White space at the ends hides in a file manager; a leading dot hides the whole file.
  std::string_view name = clean;
  for (;;) {
    std::string_view trimmed = trim_unicode_white_space(name);
    std::size_t dots = trimmed.find_first_not_of('.');
    trimmed.remove_prefix(dots == std::string_view::npos ? trimmed.size() : dots);
    if (trimmed.size() == name.size()) break;
    name = trimmed;
  }
  if (name.empty()) return std::string(kDownloadFallbackName);
  if (name.size() <= kDownloadNameMax) return std::string(name);

  std::size_t ext = extension_start(name);
  std::string_view extension = ext == std::string_view::npos ? std::string_view() : name.substr(ext);
  std::string_view stem = name.substr(0, name.size() - extension.size());
  std::string out(trim_unicode_white_space(cut_on_character(stem, kDownloadNameMax - extension.size())));
  out += extension;
  return out;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  std::size_t ext = extension_start(name);
  if (ext == std::string_view::npos) ext = name.size();
  std::string out(name.substr(0, ext));
  out += " (" + std::to_string(n) + ")";
  out += name.substr(ext);
  return out;
}

Result<std::string> claim_free_name(std::string_view name,
                                    const std::function<Result<bool>(const std::string&)>& claim) {
  for (unsigned n = 0; n < kDownloadNameTries; ++n) {
    std::string candidate = numbered_file_name(name, n);
    auto taken = claim(candidate);
    if (!taken) return fail(taken.error());
    if (*taken) return candidate;
  }
  return fail("no free name for " + std::string(name) + " after " + std::to_string(kDownloadNameTries) + " tries");
}

}  // namespace shell
