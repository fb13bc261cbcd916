#include "shell/config.hpp"
#include "shell/plugins.hpp"
#include "shell/updater.hpp"

namespace shell {

Result<UpdaterConfig> setup_updater_plugin(const AppHandle& app) {
  const std::string where = "error deserializing 'plugins.updater' within the configuration: ";
  const auto& json = app.config_json();
  if (!json) return fail(where + json.error());
  const Json* settings = json_pointer(*json, "/plugins/updater");
  auto config = read_updater_config(settings ? *settings : Json());
  if (!config) return fail(where + config.error());
  if (auto st = validate_update_endpoints(config->endpoints); !st) return fail(where + st.error());
  return config;
}

namespace {

class UpdaterPlugin final : public Plugin, public UpdaterSettingsSource {
 public:
  std::string_view name() const override { return "updater"; }

  Status initialize(const AppHandle& app) override {
    auto config = setup_updater_plugin(app);
    if (!config) return fail(config.error());
    config_ = std::move(*config);
    return {};
  }

  const UpdaterConfig& updater_config() const override { return config_; }

 private:
  UpdaterConfig config_;
};

}  // namespace

std::unique_ptr<Plugin> init_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace shell
