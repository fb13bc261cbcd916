/*
 * Decides from the configuration JSON whether the updater is on: a pubkey string and a non-empty
 * endpoints array are both required.
 */
#include "app_updater/enable.hpp"

#include <string>

#include "shell/json.hpp"
#include "shell/text.hpp"

namespace lumoria::app_updater {

bool updater_configured(const shell::AppHandle& app) {
  const auto& json = app.config_json();
  if (!json) return false;
  std::string_view key;
  if (const shell::Json* k = shell::json_pointer(*json, "/plugins/updater/pubkey"); k && k->is_string())
    key = k->get_ref<const std::string&>();
  // A non-string or all-white-space key counts as absent.
  bool key_counts = !shell::trim_unicode_white_space(key).empty();
  const shell::Json* e = shell::json_pointer(*json, "/plugins/updater/endpoints");
  bool endpoints_count = e && e->is_array() && !e->empty();
  return key_counts && endpoints_count;
}

}  // namespace lumoria::app_updater
