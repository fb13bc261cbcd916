// "dialog": the open-file dialog for pages. Message boxes and the save dialog have no
// backend of their own here and are refused.
#include "shell/plugins.hpp"

namespace shell {

namespace {

Task<void> open_file(AppHandle app, FileDialogOptions options, Responder responder) {
  // The dialog blocks its thread until the user answers: keep it off the workers.
  // The job is named before the co_await: GCC 12 mangles lambda temporaries there.
  auto job = [app, options]() -> Task<Result<std::optional<FilePick>>> { co_return app.pick_file(options); };
  auto picked = co_await asio::co_spawn(app.runtime().blocking_executor(), std::move(job), asio::use_awaitable);
  if (!picked) {
    responder.reject_text(picked.error());
  } else if (!*picked) {
    responder.resolve("null");
  } else if (auto* path = std::get_if<std::filesystem::path>(&**picked)) {
    responder.resolve(to_json_text(Json(path->string())));
  } else {
    responder.resolve(to_json_text(Json(std::get<std::string>(**picked))));
  }
}

bool flag(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  bool handle(const std::string& command, InvokeCall& call) override {
    if (command == "open") {
      const Json* payload = std::get_if<Json>(&call.payload);
      Json options = payload && payload->is_object() && payload->contains("options") ? (*payload)["options"] : Json();
      if (!options.is_object()) options = Json::object();
      if (flag(options, "multiple") || flag(options, "directory")) {
        call.responder.reject_text("only a single file can be picked");
        return true;
      }
      FileDialogOptions dialog;
      if (auto t = options.find("title"); t != options.end() && t->is_string()) dialog.title = t->get<std::string>();
      if (auto f = options.find("filters"); f != options.end() && f->is_array()) {
        for (const auto& entry : *f) {
          if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
          FileFilter filter{entry["name"].get<std::string>(), {}};
          if (entry.contains("extensions") && entry["extensions"].is_array())
            for (const auto& e : entry["extensions"])
              if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          dialog.filters.push_back(std::move(filter));
        }
      }
      AppHandle app = call.app();
      app.spawn_task(open_file(app, std::move(dialog), call.responder));
      return true;
    }
    if (command == "save" || command == "message") {
      call.responder.reject_text("the " + command + " dialog is not supported");
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> init_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace shell
