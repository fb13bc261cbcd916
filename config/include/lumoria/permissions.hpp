#pragma once
// The permission catalogue (compiled-in manifest files) and the grants of this client.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_file.hpp"
#include "shell/acl.hpp"

namespace lumoria {

// Reads the fifteen compiled-in manifests, checking the identifier rule; the error
// names the manifest and the fault.
shell::Result<shell::ManifestMap> load_manifest_map();
// The same over any set of manifest files ({file name, bytes}).
shell::Result<shell::ManifestMap> load_manifest_map(std::span<const shell_embedded::File> files);

// The allowed grants of every granted command key for the main window, derived from
// the catalogue's default sets; the global scope "opener". Errors are pattern errors
// (or a set member that names nothing).
shell::Result<shell::ResolvedGrants> build_resolved_grants(const shell::ManifestMap& manifests,
                                                           const shell::Url& site_origin, bool dev_origins);

// The remote contexts of every grant, in order: the site origin, its "www." host and
// its sub-domains (these two not for an IP address), all with the site's own scheme and
// port; then, with `dev_origins`, the development server on port 3000 of the loopback
// host by name and by address (when not already listed).
std::vector<std::string> remote_grant_patterns(const shell::Url& site_origin, bool dev_origins);

// Whether a parsed URL host is an IPv4 or IPv6 address.
bool is_ip_address(std::string_view host);

}  // namespace lumoria
