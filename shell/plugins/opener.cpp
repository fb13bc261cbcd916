#include "shell/plugins.hpp"

namespace shell {

namespace {

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(bool links) : open_links_on_click_(links) {}
  std::string_view name() const override { return "opener"; }

 private:
  bool open_links_on_click_;
};

}  // namespace

std::unique_ptr<Plugin> init_opener_plugin(bool open_links_on_click) {
  return std::make_unique<OpenerPlugin>(open_links_on_click);
}

}  // namespace shell
