/*
 * Exposes the build-time configuration values through accessor functions and builds the embedded
 * asset table. The table holds a single entry that maps "/index.html" to an externally linked byte
 * array. asset_table fills the table's lookup fields from two static one-element arrays and gives
 * the page hashes the same key as the assets.
 */
#include "lumoria/settings.hpp"

#include <array>
#include <utility>

extern const unsigned char LUMORIA_START_PAGE_SYMBOL[];
extern const std::size_t LUMORIA_START_PAGE_SYMBOL_SIZE_NAME;

namespace lumoria::settings {

std::string_view site_origin() { return LUMORIA_SITE_ORIGIN; }
std::string_view home_url() { return LUMORIA_HOME_URL; }
std::string_view support_url() { return LUMORIA_SUPPORT_URL; }
std::string_view update_origin() { return LUMORIA_UPDATE_ORIGIN; }
std::string_view updater_pubkey() { return LUMORIA_UPDATER_PUBKEY; }
std::string_view installer_type() { return LUMORIA_INSTALLER_TYPE; }
std::string_view updater_extra_ca() { return LUMORIA_UPDATER_EXTRA_CA; }
bool dev_origins() { return LUMORIA_DEV_ORIGINS; }

namespace {
// kDisps has one element to match the single entry in kAssets.
const std::array<std::pair<std::uint32_t, std::uint32_t>, 1> kDisps{{{0, 0}}};
const std::array<std::pair<std::string_view, std::span<const unsigned char>>, 1> kAssets{
    {{"/index.html", std::span<const unsigned char>(LUMORIA_START_PAGE_SYMBOL, LUMORIA_START_PAGE_SYMBOL_SIZE_NAME)}}};
}  // namespace

shell::AssetTable asset_table() {
  shell::AssetTable t;
  t.assets.key = 0x4c756d6f72696121ULL;
  t.assets.disps = kDisps;
  t.assets.entries = kAssets;
  // page_hashes reuses the asset key, so both lookups are keyed identically.
  t.page_hashes.key = t.assets.key;
  return t;
}

}  // namespace lumoria::settings
