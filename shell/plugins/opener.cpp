// "opener": opens URLs with the system's default handler, within the URL scope the
// permission table grants it, and optionally sends new-window link clicks there.
#include <string_view>

#include "page_scripts.hpp"
#include "shell/plugin.hpp"
#include "shell/acl.hpp"
#include "shell/command.hpp"
#include "shell/plugins.hpp"

namespace shell {

namespace {

constexpr std::string_view kLinkScript = "open_links.js";
constexpr std::string_view kScopeName = "opener";

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(bool links) : open_links_on_click_(links) {}
  std::string_view name() const override { return "opener"; }

  std::vector<std::string> page_scripts() const override {
    if (!open_links_on_click_) return {};
    std::string_view script = plugin_page_script(kLinkScript);
    if (script.empty()) return {};
    return {std::string(script)};
  }

  bool handle(const std::string& command, InvokeCall& call) override {
    if (command == "open_url") {
      open_url(call);
      return true;
    }
    if (command == "reveal_item_in_dir") {
      call.responder.reject_text("revealing an item in its folder is not supported");
      return true;
    }
    return false;
  }

 private:
  static void open_url(InvokeCall& call) {
    auto url = command_string_arg(call, "url");
    if (!url) {
      call.responder.reject_text(url.error());
      return;
    }
    const Json& payload = std::get<Json>(call.payload);  // an object, or the read above failed
    if (auto with = payload.find("with"); with != payload.end() && !with->is_null()) {
      call.responder.reject_text("opening a URL with a chosen program is not supported");
      return;
    }
    AppHandle app = command_app_arg(call);
    // Checked and opened in its parsed form, so what is checked is what gets opened.
    auto parsed = Url::parse(*url);
    const auto& scopes = app.context().acl.global_scopes;
    auto scope = scopes.find(std::string(kScopeName));
    if (!parsed || scope == scopes.end() || !scope_allows_url(scope->second, parsed->href())) {
      call.responder.reject_text("Not allowed to open url " + *url);
      return;
    }
    auto status = app.open_url(parsed->href());
    if (status) {
      call.responder.resolve("null");
    } else {
      call.responder.reject_text(status.error());
    }
  }

  bool open_links_on_click_;
};

}  // namespace

std::unique_ptr<Plugin> init_opener_plugin(bool open_links_on_click) {
  return std::make_unique<OpenerPlugin>(open_links_on_click);
}

}  // namespace shell
