#pragma once
// The self-update component's signature check and install step. Kept free of the task
// run time so that the readers build alone (the fuzz targets).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base64.hpp"  // keys and signatures come Base64-encoded
#include "shell/json.hpp"
#include "shell/result.hpp"

namespace shell {

// ---------------------------------------------------------------- Minisign

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest; "Ed" (legacy): over the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: ", without the line end
  std::array<std::uint8_t, 64> global_signature{};
};

// The texts of a Minisign key file and signature file (already decoded from the outer Base64).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The BLAKE2b-512 digest that a hashed ("ED") signature covers, taken as the bytes
// arrive so that the check at the end need not read the whole package again.
class PackageDigest {
 public:
  PackageDigest();
  ~PackageDigest();
  PackageDigest(const PackageDigest&) = delete;
  PackageDigest& operator=(const PackageDigest&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `signature_text` reads as a hashed signature, so that a PackageDigest of the
// package can stand in for the package at the check.
bool is_prehashed_signature(std::string_view signature_text);

// Checks `bytes` against `signature_text` and `pubkey_text`, each the whole Minisign
// file Base64-encoded once more. Hashed and legacy signatures are both accepted. With
// `digest` (the PackageDigest of exactly `bytes`), a hashed signature is checked against
// it instead of hashing `bytes` again; every step and text stays the same.
Status verify_update_signature(std::span<const std::uint8_t> bytes, std::string_view signature_text,
                               std::string_view pubkey_text,
                               const std::optional<std::array<std::uint8_t, 64>>& digest = std::nullopt);

// ---------------------------------------------------------------- install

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

enum class InstallMode : std::uint8_t { Passive, BasicUi, Quiet };

struct WindowsInstallSettings {
  InstallMode mode = InstallMode::Passive;
  std::vector<std::string> installer_args;  // appended as given
};

// From plugins.updater.windows of the configuration JSON; passive when absent.
WindowsInstallSettings windows_install_settings(const Json& updater_settings);

struct InstallerCommand {
  std::string program;            // the installer itself, or "msiexec.exe"
  std::vector<std::string> args;  // without the program
  // The same as one parameter string for the Windows shell: each argument of an
  // installer executable quoted; for msiexec, which reads its own command line, the
  // package path quoted and the switches and properties as they are.
  std::string parameters;
};

// The installer's command line. `program_args` are the running program's arguments
// without its own path.
InstallerCommand installer_command(const InstallerFile& installer, const WindowsInstallSettings& settings,
                                   const std::vector<std::string>& program_args);

// One argument quoted for a Windows command line (read back by CommandLineToArgvW rules).
std::string quote_windows_arg(std::string_view arg);

// An ELF executable (or position-independent executable) of this machine's architecture,
// word size and byte order, with an entry point and whole program headers; otherwise an
// error that says which test failed.
Status check_program_for_this_machine(std::span<const std::uint8_t> bytes);

// Why the install step replaced nothing. With `retry`, the package is good and this
// machine refused it (the program's folder not writable, the disk full): once that is put
// right the same package installs. Otherwise the package cannot be used here (not a
// program for this machine, or a program that does not start) and is not worth keeping.
struct InstallFailure {
  std::string text;
  bool retry = false;
};
using InstallStatus = tl::expected<void, InstallFailure>;

// How long a new program may take to answer --version before it is stopped and refused.
inline constexpr std::chrono::milliseconds kProgramStartLimit{10000};

// Starts `program` with the one argument --version (no input, its output dropped but for
// the last line of its errors) and waits at most `limit` for it to end; it must exit 0.
// Otherwise it is stopped and the text says why: its loader missing, a shared library it
// needs missing, its exit status or signal, or no answer in time. `bytes`, the program's
// contents, name its loader.
InstallStatus check_program_starts(const std::filesystem::path& program, std::span<const std::uint8_t> bytes,
                                   std::chrono::milliseconds limit = kProgramStartLimit);

// Writes `bytes` beside `target` under a temporary name, syncs it, makes it executable,
// requires it to start (check_program_starts) and renames it over `target` in one step. A
// folder this user cannot write is refused before anything is written; on any failure
// `target` is as it was and the temporary file is gone. The program it replaces stays
// beside it (previous_program_path) until the next update.
InstallStatus replace_program_file(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                                   std::chrono::milliseconds start_limit = kProgramStartLimit);

// Where the replaced program is kept: ".<name>.previous" in the program's folder.
std::filesystem::path previous_program_path(const std::filesystem::path& target);

// Puts the kept program back in place of `target`, for a new version that did not start.
Status restore_previous_program(const std::filesystem::path& target);

struct InstallOptions {
  std::optional<std::filesystem::path> target;  // default: the running program (shell/platform.hpp)
  std::chrono::milliseconds start_limit = kProgramStartLimit;
  // Windows: the installer's mode and extra arguments, and the program's arguments
  // (without its own path) that the installer hands to the new version.
  WindowsInstallSettings windows;
  std::vector<std::string> program_args;
};

// The install step on this platform. Linux: a program package for this machine that
// starts replaces the program file; a Windows package is refused after its kind is
// known. Windows: the installer is prepared under the user's temporary folder and
// started with its command line, and the process ends with exit code 0: it returns only
// a failure.
InstallStatus install_update(std::span<const std::uint8_t> bytes, const InstallOptions& options = {});

}  // namespace shell
