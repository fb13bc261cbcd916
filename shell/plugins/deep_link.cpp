#include <algorithm>
#include <mutex>

#include "shell/plugins.hpp"
#include "shell/plugin.hpp"
#include "shell/text.hpp"

namespace shell {

namespace {

constexpr const char* kNewUrlEvent = "deep-link://new-url";

// The schemes the configuration declares under plugins.deep-link.desktop.schemes.
std::vector<std::string> configured_schemes(const AppConfig& config) {
  std::vector<std::string> schemes;
  auto it = config.plugins.find("deep-link");
  if (it == config.plugins.end()) return schemes;
  const Json* list = json_pointer(it->second, "/desktop/schemes");
  if (!list || !list->is_array()) return schemes;
  for (const Json& s : *list) {
    if (!s.is_string()) continue;
    // Parsed URLs carry lower-case schemes.
    schemes.push_back(ascii_lowercase(s.get_ref<const std::string&>()));
  }
  return schemes;
}

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  // Only a launch with exactly one argument after the program carries a link; anything
  // else is an ordinary start.
  Status initialize(const AppHandle& app) override {
    const auto& args = app.args();
    if (args.size() != 2) return {};
    auto url = Url::parse(args[1]);
    if (!url) return {};
    auto schemes = configured_schemes(app.config());
    if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) return {};

    std::vector<std::string> links{url->href()};
    {
      std::lock_guard lock(mutex_);
      links_ = links;
    }
    // Nobody listens this early; the set-up hook asks for the stored links instead.
    (void)app.emit_event(kNewUrlEvent, Json(links));
    return {};
  }

  bool handle(const std::string& command, InvokeCall& call) override {
    if (command != "get_current") return false;
    auto links = current();
    call.responder.resolve(links ? to_json_text(Json(*links)) : "null");
    return true;
  }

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
