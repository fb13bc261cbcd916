#include "shell/plugins.hpp"

namespace shell {

namespace {

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
};

}  // namespace

std::unique_ptr<Plugin> init_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace shell
