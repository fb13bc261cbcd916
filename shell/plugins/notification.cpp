// "notification": desktop notifications for pages. Showing one may wait on the session
// bus, so it runs as a task; the permission questions are always answered yes, since
// the permission table already decides which pages may call this at all.
#include "shell/plugins.hpp"

namespace shell {

namespace {

Task<void> show(AppHandle app, Notification n, Responder responder) {
  auto status = app.show_notification(n);
  if (status) {
    responder.resolve("null");
  } else {
    responder.reject_text(status.error());
  }
  co_return;
}

const Json* member(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }

  bool handle(const std::string& command, InvokeCall& call) override {
    if (command == "is_permission_granted") {
      call.responder.resolve("true");
      return true;
    }
    if (command == "request_permission") {
      call.responder.resolve("\"granted\"");
      return true;
    }
    if (command == "notify") {
      const Json* options = member(std::get_if<Json>(&call.payload), "options");
      const Json* title = member(options, "title");
      const Json* body = member(options, "body");
      if (!title || !title->is_string() || (body && !body->is_null() && !body->is_string())) {
        call.responder.reject_text("invalid args `options` for command `notify`: a title string is required");
        return true;
      }
      Notification n;
      n.title = title->get<std::string>();
      if (body && body->is_string()) n.body = body->get<std::string>();
      AppHandle app = call.app();
      app.spawn_task(show(app, std::move(n), call.responder));
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> init_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace shell
