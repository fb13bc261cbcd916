#pragma once
// The permission catalogue (compiled-in manifest files) and the grants of this client.
#include <span>
#include <string_view>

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
                                                           std::string_view site_host);

}  // namespace lumoria
