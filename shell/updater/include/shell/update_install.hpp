#pragma once
// The install step: the new program checked and put in place of the running one, or a
// Windows installer started. Kept free of the task run time so that it builds alone.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/result.hpp"
#include "shell/update_package.hpp"
#include "shell/windows_installer.hpp"

namespace shell {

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
  // Windows: the shell's clean-up before exit, run once the installer is ready to start.
  std::function<void()> before_exit;
};

// The install step on this platform. Linux: a program package for this machine that
// starts replaces the program file; a Windows package is refused after its kind is
// known. Windows: the installer is prepared under the user's temporary folder and
// started with its command line, and the process ends with exit code 0: it returns only
// a failure.
InstallStatus install_update(std::span<const std::uint8_t> bytes, const InstallOptions& options = {});

}  // namespace shell
