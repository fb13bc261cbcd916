#pragma once
// The release check's pure parts: installer types, the release manifest reader, the
// platform choice and the version text for endpoint URLs. No coroutines here, so the
// fuzz build (clang without coroutine support) can compile it alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/json.hpp"
#include "shell/result.hpp"
#include "shell/semver.hpp"

namespace shell {

// ---------------------------------------------------------------- platform

enum class InstallerType { Deb, Rpm, AppImage, Msi, Nsis };

// "deb", "rpm", "appimage", "msi" or "nsis"; anything else (the empty text included) is none.
std::optional<InstallerType> parse_installer_type(std::string_view name);
// The lower-case word of the type; "unknown" for none.
std::string_view installer_type_name(std::optional<InstallerType> type);

// The names the update server knows this build by.
std::string_view update_target();  // "linux"
std::string_view update_arch();    // the build's architecture, e.g. "x86_64"

// ---------------------------------------------------------------- release manifest

struct ReleasePlatform {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // validated RFC 3339 text
  // Present when the manifest has a non-null "platforms" object; in document order,
  // a key given twice keeps its last entry.
  std::optional<std::vector<std::pair<std::string, ReleasePlatform>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads the manifest from the answer's JSON text, member by member in document order
// (a duplicate member, "version" with "name" included, fails). A text that is not JSON
// fails with the JSON parser's message, one nested past kMaxJsonDepth (shell/json.hpp)
// with the bound's.
Result<ReleaseManifest> read_release_manifest(std::string_view json_text);

// An answer's body read in one pass: the manifest reader's verdict, and with a manifest
// that reads, the whole answer as a JSON value (what a found release carries along).
struct ReleaseAnswer {
  Result<ReleaseManifest> manifest;
  Json json;
};
// Nullopt when the body is not JSON; a text nested deeper than kMaxJsonDepth counts as
// not JSON.
std::optional<ReleaseAnswer> read_release_answer(std::string_view body);

// The most of a release's notes that the client keeps. The notes ride on every status
// event, and a download sends one per chunk: notes at the manifest's own bound would
// make each event megabytes long.
inline constexpr std::size_t kReleaseNotesMaxBytes = std::size_t{2} << 10;
// `text` cut to at most `max_bytes` at the start of a UTF-8 character (a character is
// never split; text that fits is returned whole).
std::string cut_utf8(std::string text, std::size_t max_bytes);
// Strips every leading lower-case "v", then parses SemVer.
Result<SemVer> parse_release_version(std::string_view text);
// Checks an RFC 3339 date-time; the error describes the fault.
Status check_rfc3339(std::string_view text);
// The package URL and signature for this program.
Result<ReleasePlatform> select_release_platform(const ReleaseManifest& manifest, std::string_view target,
                                                std::string_view arch, std::optional<InstallerType> installer_type);

// The running version as it goes into an endpoint URL ("+" and non-printable bytes escaped).
std::string encode_version(std::string_view version);
}  // namespace shell
