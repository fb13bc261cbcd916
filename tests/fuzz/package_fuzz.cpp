// Package kinds, the program header test and the archive step on arbitrary input. Besides not crashing: nothing
// extracted lies outside its directory or is a link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/update_install.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& temp_root() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "lumoria-package-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto kind = shell::package_kind(bytes);
  if (kind && *kind == shell::PackageKind::Program) {
    // The ELF header test reads offsets and counts from the package itself.
    (void)shell::check_program_for_this_machine(bytes);
    return 0;
  }
  if (!kind || *kind != shell::PackageKind::ZipArchive) return 0;

  auto dir = shell::extract_zip_archive(bytes, temp_root());
  if (!dir) return 0;
  std::error_code ec;
  auto base = fs::weakly_canonical(*dir, ec);
  for (fs::recursive_directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink()) __builtin_trap();
    auto rel = fs::relative(fs::weakly_canonical(it->path(), ec), base, ec);
    if (rel.empty() || *rel.begin() == "..") __builtin_trap();
  }
  (void)shell::find_installer_in(*dir);
  fs::remove_all(*dir, ec);
  return 0;
}
