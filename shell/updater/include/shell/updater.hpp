#pragma once
// The shell's self-update component: release check against the update server,
// package download with its signature check, and the install step.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"
#include "shell/semver.hpp"
#include "shell/updater_manifest.hpp"
#include "shell/url.hpp"

namespace shell {

// A release the update server offers, kept from the check to the download and install.
struct PendingUpdate {
  std::string version;              // normal SemVer form, leading "v"s gone
  std::optional<std::string> body;  // release notes
  std::optional<std::string> date;  // RFC 3339 publication date as given
  std::string download_url;
  std::string signature;            // Base64 of the Minisign signature file
  std::string current_version;     // of the program that checked; its requests name it
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // request headers (none configured)
  Json raw_json;                    // the whole release manifest
};

// The component names itself and the running version in every request it makes:
// "lumoria-updater/<version>".
std::string updater_user_agent(std::string_view version);

// Bounds on what an update server may send. A bound passed fails the request with a
// text naming it; tests lower them.
struct UpdateLimits {
  std::uint64_t manifest_bytes = std::uint64_t{4} << 20;    // a manifest is a few KiB
  std::uint64_t package_bytes = std::uint64_t{512} << 20;   // the whole package is held in memory
  // A manifest request, from its start to the manifest's last byte: a server that
  // trickles would otherwise hold the check in "checking" for as long as it likes.
  std::chrono::milliseconds manifest_time{60000};
};
UpdateLimits update_limits();
void set_update_limits(UpdateLimits limits);

// ---------------------------------------------------------------- settings

// plugins.updater of the configuration.
struct UpdaterConfig {
  std::vector<Url> endpoints;               // asked in this order
  std::string pubkey;                       // Base64 of the Minisign public key file
  std::string windows_install_mode = "passive";  // "basicUi", "quiet" or "passive"
  std::vector<std::string> windows_installer_args;
};

// Reads the settings; the texts are the JSON reader's and the URL parser's.
Result<UpdaterConfig> read_updater_config(const Json& settings);
// Every endpoint must use https.
Status validate_update_endpoints(const std::vector<Url>& endpoints);

// plugins.updater of the application's configuration, read and checked (every endpoint
// https); a failure names plugins.updater. The updater plugin's set-up fails the start
// with it; the updater's owner hands what it reads to updater_from_config.
Result<UpdaterConfig> updater_settings(const AppHandle& app);

// ---------------------------------------------------------------- the updater

// Made afresh for every check: settings plus the running program's facts.
struct Updater {
  UpdaterConfig config;
  SemVer current_version;
  std::string target;
  std::string arch;
  std::optional<InstallerType> installer_type;
  std::filesystem::path executable_path;
  std::filesystem::path extract_path;  // the program's folder
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers (none configured)
  std::string user_agent;  // updater_user_agent(current_version)
};

// Built from plain values its owner gathered: the configuration's updater settings
// (updater_settings), the running program's version (SemVer text) and file, and the
// installer type the program was packaged with. Needs at least one endpoint, a program
// file with a parent folder and a version that parses.
Result<Updater> updater_from_config(UpdaterConfig settings, std::string_view current_version,
                                    const std::filesystem::path& program,
                                    std::optional<InstallerType> installer_type = std::nullopt);

// The endpoint with its placeholders filled, parsed again.
Result<Url> build_endpoint_url(const Url& endpoint, const Updater& updater);

// Asks the endpoints in order; no value when there is no newer release for this program.
// Tests trust their own server's CA with http::set_default_extra_ca.
Task<Result<std::optional<PendingUpdate>>> check_update(Updater updater);

}  // namespace shell
