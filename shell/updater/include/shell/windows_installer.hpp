#pragma once
// A Windows installer's command line: the configured install mode, its arguments and the
// program's own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "shell/update_package.hpp"

namespace shell {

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

}  // namespace shell
