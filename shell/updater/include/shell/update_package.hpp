#pragma once
// What an update package is (by its leading bytes), and the installer it holds.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "shell/result.hpp"

namespace shell {

enum class PackageKind : std::uint8_t {
  ZipArchive,         // holds an installer executable or a Windows Installer package
  InstallerExe,       // "MZ"
  WindowsInstaller,   // OLE compound file (.msi)
  Program,            // ELF executable or AppImage: the Linux program itself
};

// By leading bytes, tested in the order of the enumeration; "invalid updater binary format"
// for anything else.
Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes);

// Extracts a zip archive into a new directory of its own under `temp_root` and answers that
// directory. Entries that would land outside it (absolute paths, "..", links) are refused.
Result<std::filesystem::path> extract_zip_archive(std::span<const std::uint8_t> bytes,
                                                  const std::filesystem::path& temp_root);

struct InstallerFile {
  PackageKind kind;  // InstallerExe or WindowsInstaller
  std::filesystem::path path;
};

// The first top-level file of `dir`, in directory order, whose extension is exactly "exe"
// or "msi"; "binary for the current target not found in the archive" when none is.
Result<InstallerFile> find_installer_in(const std::filesystem::path& dir);

// A Windows package made ready to start: an installer written into a new directory of its
// own under `temp_root`, or taken from the extracted archive.
Result<InstallerFile> prepare_windows_installer(std::span<const std::uint8_t> bytes,
                                                const std::filesystem::path& temp_root);

}  // namespace shell
