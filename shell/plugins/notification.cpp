#include "shell/plugins.hpp"

namespace shell {

namespace {

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
};

}  // namespace

std::unique_ptr<Plugin> init_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace shell
