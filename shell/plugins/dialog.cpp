#include "shell/plugins.hpp"

namespace shell {

namespace {

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
};

}  // namespace

std::unique_ptr<Plugin> init_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace shell
