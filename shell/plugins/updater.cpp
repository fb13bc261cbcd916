// The "updater" plugin: checks plugins.updater of the configuration at set-up, so that a
// wrong setting stops the start with its reason. It keeps nothing: the updater's owner
// reads the same settings (updater_settings) and builds the updater from them.
#include "shell/plugins.hpp"
#include "shell/plugin.hpp"
#include "shell/updater.hpp"

namespace shell {

namespace {

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  Status initialize(const AppHandle& app) override {
    auto settings = updater_settings(app);
    if (!settings) return fail(settings.error());
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> init_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace shell
