// Placeholder until the permission catalogue lands.
#include "lumoria/permissions.hpp"

namespace lumoria {

shell::Result<shell::ManifestMap> load_manifest_map() { return shell::ManifestMap{}; }

shell::Result<shell::ResolvedGrants> build_resolved_grants(const shell::ManifestMap&, std::string_view) {
  return shell::ResolvedGrants{};
}

}  // namespace lumoria
