// The release manifest reader, the release version parser and the date check on any
// input: they must answer a value or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/updater_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = shell::read_release_manifest(text)) {
    // A manifest that reads must give a platform answer and a printable version.
    (void)shell::select_release_platform(*m, "linux", "x86_64", shell::InstallerType::Deb);
    (void)shell::select_release_platform(*m, "linux", "x86_64", std::nullopt);
    auto again = shell::SemVer::parse(m->version.to_string());
    if (!again || !(*again == m->version)) __builtin_trap();
  }
  if (auto v = shell::parse_release_version(text)) {
    auto again = shell::SemVer::parse(v->to_string());
    if (!again || !(*again == *v)) __builtin_trap();
  }
  (void)shell::check_rfc3339(text);
  (void)shell::encode_version(text);
  return 0;
}
