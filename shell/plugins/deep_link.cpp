#include <mutex>

#include "shell/plugins.hpp"

namespace shell {

namespace {

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  Status initialize(const AppHandle&) override { return {}; }

  std::optional<std::vector<std::string>> current() const {
    std::lock_guard lock(mutex_);
    return links_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> links_;
};

}  // namespace

std::unique_ptr<Plugin> init_deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

Result<std::optional<std::vector<std::string>>> get_current_deep_links(const AppHandle& app) {
  auto* p = dynamic_cast<DeepLinkPlugin*>(app.plugin("deep-link"));
  if (!p) return fail("the deep-link plugin is not registered");
  return p->current();
}

}  // namespace shell
