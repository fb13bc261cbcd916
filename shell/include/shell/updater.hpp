#pragma once
// The shell's self-update component: release check against the update server,
// package download with its signature check, and the install step.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"
#include "shell/semver.hpp"
#include "shell/url.hpp"

namespace shell {

// A release the update server offers, kept from the check to the download and install.
struct PendingUpdate {
  std::string version;              // normal SemVer form, leading "v"s gone
  std::optional<std::string> body;  // release notes
  std::optional<std::string> date;  // RFC 3339 publication date as given
  std::string download_url;
  std::string signature;            // Base64 of the Minisign signature file
  std::string current_version;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // request headers (none configured)
  Json raw_json;                    // the whole release manifest
};

}  // namespace shell
