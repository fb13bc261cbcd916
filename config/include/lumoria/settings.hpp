#pragma once
// Settings compiled into the program (one variant per build of the context library).
#include <string_view>

#include "shell/assets.hpp"

namespace lumoria::settings {

std::string_view site_origin();     // the service's https origin, no trailing slash
std::string_view home_url();        // site_origin() + "/fr/rooms"
std::string_view support_url();     // the support site's origin
std::string_view update_origin();   // the update server's origin
std::string_view updater_pubkey();  // empty: updater disabled
std::string_view installer_type();  // empty: none
// A CA file the updater trusts besides the system store. Only test variants have one.
std::string_view updater_extra_ca();
// Whether the development server (port 3000 of the loopback host) gets the site's
// grants: development and test builds only.
bool dev_origins();

// The embedded asset record (the start page), built from compiled-in constants.
shell::AssetTable asset_table();

}  // namespace lumoria::settings
