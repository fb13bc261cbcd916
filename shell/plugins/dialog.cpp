// "dialog": message boxes and the open-file dialog for pages. A page's alert and confirm
// come here too (the shell window turns the engine's script dialogs into `message` calls
// through the gate), so they keep their synchronous answer. The save dialog is refused.
#include "shell/backend.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"
#include "shell/plugins.hpp"

namespace shell {

namespace {

// Runs the picker on the blocking executor and answers from its result: a failure rejects with its
// text, no pick resolves "null", and a pick resolves as a JSON string, either the path's text or
// the string alternative.
Task<void> open_file(AppHandle app, FileDialogOptions options, Responder responder) {
  // The dialog blocks its thread until the user answers: keep it off the workers.
  // The job is named before the co_await: GCC 12 mangles lambda temporaries there.
  auto job = [app, options]() -> Task<Result<std::optional<FilePick>>> { co_return app.pick_file(options); };
  // The co_await suspends this task until the job finishes, so no worker waits on the dialog.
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

// {message, title?, kind?: "info"|"warning"|"error", buttons?: "Ok"|"OkCancel"|"YesNo"}:
// resolves with true for OK or Yes, false otherwise.
void message(InvokeCall& call) {
  // A payload that is not JSON makes every field below read as absent, so the request is rejected
  // for its missing message.
  const Json* payload = std::get_if<Json>(&call.payload);
  auto text = [&](const char* key) -> const Json* {
    if (!payload || !payload->is_object()) return nullptr;
    auto it = payload->find(key);
    // A key whose value is null counts as absent, so {"title": null} passes and a null kind or
    // buttons keeps the default.
    return it == payload->end() || it->is_null() ? nullptr : &*it;
  };
  const Json* msg = text("message");
  const Json* title = text("title");
  const Json* kind = text("kind");
  const Json* buttons = text("buttons");
  // Only message and title are type-checked here; kind and buttons are checked by pick below.
  if (!msg || !msg->is_string() || (title && !title->is_string())) {
    call.responder.reject_text("invalid args `message` for command `message`: a message string is required");
    return;
  }
  MessageDialog d;
  d.window_label = call.webview.window_label;
  d.message = msg->get<std::string>();
  if (title) d.title = title->get<std::string>();
  static const std::pair<const char*, MessageDialog::Kind> kinds[] = {
      {"info", MessageDialog::Kind::Info}, {"warning", MessageDialog::Kind::Warning}, {"error", MessageDialog::Kind::Error}};
  static const std::pair<const char*, MessageDialog::Buttons> button_sets[] = {{"Ok", MessageDialog::Buttons::Ok},
                                                                             {"OkCancel", MessageDialog::Buttons::OkCancel},
                                                                             {"YesNo", MessageDialog::Buttons::YesNo}};
  // An absent value succeeds and leaves out at its default; a non-string or a name outside the
  // table fails. Matching is exact and case-sensitive: "ok" fails where "Ok" succeeds.
  auto pick = [](const Json* v, const auto& table, auto& out) {
    if (!v) return true;
    if (!v->is_string()) return false;
    for (const auto& [name, value] : table)
      if (*v == name) {
        out = value;
        return true;
      }
    return false;
  };
  if (!pick(kind, kinds, d.kind)) {
    call.responder.reject_text("invalid args `kind` for command `message`: info, warning or error");
    return;
  }
  if (!pick(buttons, button_sets, d.buttons)) {
    call.responder.reject_text("invalid args `buttons` for command `message`: Ok, OkCancel or YesNo");
    return;
  }
  // The callback holds its own copy of the responder, not a reference into call.
  Responder responder = call.responder;
  call.app().backend().show_message(std::move(d), [responder](bool ok) { responder.resolve(ok ? "true" : "false"); });
}

// True only for a JSON boolean true: "multiple": 1 or "true" reads as false.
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
      // Missing or non-object options become an empty object, so the lookups below need no further
      // checks.
      Json options = payload && payload->is_object() && payload->contains("options") ? (*payload)["options"] : Json();
      if (!options.is_object()) options = Json::object();
      // Either flag rejects before any dialog is shown.
      if (flag(options, "multiple") || flag(options, "directory")) {
        call.responder.reject_text("only a single file can be picked");
        return true;
      }
      FileDialogOptions dialog;
      if (auto t = options.find("title"); t != options.end() && t->is_string()) dialog.title = t->get<std::string>();
      if (auto f = options.find("filters"); f != options.end() && f->is_array()) {
        for (const auto& entry : *f) {
          // Entries without a string name are skipped; non-string extensions are dropped, so a
          // filter may keep an empty extension list.
          if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
          FileFilter filter{entry["name"].get<std::string>(), {}};
          if (entry.contains("extensions") && entry["extensions"].is_array())
            for (const auto& e : entry["extensions"])
              if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          dialog.filters.push_back(std::move(filter));
        }
      }
      AppHandle app = call.app();
      // handle returns at once; the responder is answered when the spawned task ends.
      app.runtime().spawn(open_file(app, std::move(dialog), call.responder));
      return true;
    }
    if (command == "message") {
      message(call);
      return true;
    }
    if (command == "save") {
      // Answers "the save dialog is not supported".
      call.responder.reject_text("the " + command + " dialog is not supported");
      return true;
    }
    // Any other command is left unclaimed by this plugin.
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> init_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace shell
