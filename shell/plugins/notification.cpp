// "notification": desktop notifications for pages, behind the page's own `Notification`
// (notification.js). A page's origin may show them once its user said yes; the answer is
// asked once per origin and kept in the client's store of site decisions, so a reset of
// the site's permissions takes effect at once. A document whose question was refused or
// dismissed is not asked again until the window has a new document.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "page_scripts.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/site_permissions.hpp"
#include "shell/backend.hpp"
#include "shell/notification.hpp"
#include "shell/plugins.hpp"

namespace shell {

namespace {

constexpr const char* kKind = "notifications";

const Json* member(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// A non-negative integer (a callback or notification id).
bool callback_id(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

// A page of no origin (opaque, or a URL that did not parse) has nobody to ask.
bool has_origin(const InvokeCall& call) { return !call.origin.empty() && call.origin != "null"; }

std::string state_text(std::optional<bool> decision) {
  if (!decision) return "\"default\"";
  return *decision ? "\"granted\"" : "\"denied\"";
}

// Who showed a notification, so that its click and close reach that page.
struct Shown {
  std::string origin;
  std::string tag;
  std::string window_label;
  std::optional<std::uint64_t> handler;
  DocumentRef document;  // where the handler is a callback
};

struct Registry {
  std::mutex mutex;
  std::map<std::uint32_t, Shown> by_id;
};

// The permission question of one origin in one window's document. A page may call
// request_permission in a loop (the bridge's command directly, past its own
// Notification), so the rule is kept here: one question open at a time, and a refusal
// or a dismissal is that document's answer until it is replaced.
struct Question {
  std::vector<Responder> waiting;  // while the user has not answered
  // Once answered: false (refused) or none (dismissed). A grant is not kept here: the
  // stored decision answers it, and a reset of the site is then seen at once.
  std::optional<std::optional<bool>> kept;
};

// Requests that wait on one open question at most.
constexpr std::size_t kMaxWaiting = 64;

struct Questions {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Question>> by_page;  // (window label, origin)
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }

  std::vector<std::string> page_scripts() const override {
    std::string_view script = plugin_page_script("notification.js");
    if (script.empty()) return {};
    return {std::string(script)};
  }

  bool handle(const std::string& command, InvokeCall& call) override {
    if (command == "permission_state" || command == "is_permission_granted") {
      std::optional<bool> decision =
          has_origin(call) ? call.app().site_permissions().get(std::string(call.origin), kKind) : false;
      if (command == "permission_state") {
        call.responder.resolve(state_text(decision));
      } else {
        call.responder.resolve(decision.value_or(false) ? "true" : "false");
      }
      return true;
    }
    if (command == "request_permission") {
      if (!has_origin(call)) {
        call.responder.resolve(state_text(false));
        return true;
      }
      request_permission(call);
      return true;
    }
    if (command == "notify") {
      notify(call);
      return true;
    }
    if (command == "cancel") {
      cancel(call);
      return true;
    }
    return false;
  }

  void document_committed(std::string_view window_label) override {
    std::lock_guard lock(questions_->mutex);
    std::erase_if(questions_->by_page, [window_label](const auto& e) { return e.first.first == window_label; });
  }

 private:
  void request_permission(InvokeCall& call) {
    auto key = std::make_pair(call.webview.window_label, std::string(call.origin));
    std::shared_ptr<Question> question;
    std::optional<bool> kept;
    {
      std::lock_guard lock(questions_->mutex);
      auto& slot = questions_->by_page[key];
      if (slot && slot->kept) {
        kept = *slot->kept;
      } else if (slot && slot->waiting.size() >= kMaxWaiting) {
        kept = std::nullopt;  // a page asking without end is answered as undecided
      } else if (slot) {
        slot->waiting.push_back(call.responder);  // the open question's answer is this one's
        return;
      } else {
        slot = question = std::make_shared<Question>();
        question->waiting.push_back(call.responder);
      }
    }
    if (!question) {
      call.responder.resolve(state_text(kept));
      return;
    }
    // The backend may answer at once, on this thread: no lock is held here.
    std::weak_ptr<Questions> weak = questions_;
    call.app().site_permissions().ask(
        SitePermissionRequest{key.first, key.second, {kKind}, {}}, [weak, question, key](std::optional<bool> answer) {
          std::vector<Responder> waiting;
          if (auto questions = weak.lock()) {
            std::lock_guard lock(questions->mutex);
            waiting = std::move(question->waiting);
            // Kept only for the document that asked: a newer one there asks for itself.
            auto it = questions->by_page.find(key);
            if (it != questions->by_page.end() && it->second == question) {
              if (answer.value_or(false)) {
                questions->by_page.erase(it);
              } else {
                question->kept = answer;
              }
            }
          } else {
            waiting = std::move(question->waiting);
          }
          for (auto& r : waiting) r.resolve(state_text(answer));
        });
  }

  void notify(InvokeCall& call) {
    const Json* payload = std::get_if<Json>(&call.payload);
    const Json* options = member(payload, "options");
    const Json* title = member(options, "title");
    const Json* body = member(options, "body");
    const Json* tag = member(options, "tag");
    const Json* handler = member(payload, "handler");
    auto optional_string = [](const Json* v) { return !v || v->is_null() || v->is_string(); };
    if (!title || !title->is_string() || !optional_string(body) || !optional_string(tag) ||
        (handler && !handler->is_null() && !callback_id(*handler))) {
      call.responder.reject_text("invalid args `options` for command `notify`: a title string is required");
      return;
    }
    AppHandle app = call.app();
    if (!has_origin(call) || !app.site_permissions().get(std::string(call.origin), kKind).value_or(false)) {
      call.responder.reject_text("notifications are not allowed for this page");
      return;
    }
    Notification n = app_notification(app);
    n.title = title->get<std::string>();
    if (body && body->is_string()) n.body = body->get<std::string>();
    Shown who{std::string(call.origin), tag && tag->is_string() ? tag->get<std::string>() : "", call.webview.window_label,
              std::nullopt, call.webview.document};
    if (handler && callback_id(*handler)) who.handler = handler->get<std::uint64_t>();
    app.runtime().spawn(show(app, registry_, std::move(n), std::move(who), call.responder));
  }

  // Showing one waits on the session bus: a task, off the loop.
  static Task<void> show(AppHandle app, std::shared_ptr<Registry> registry, Notification n, Shown who,
                         Responder responder) {
    std::weak_ptr<AppCore> weak = app.core();
    if (!who.tag.empty()) {
      // A tag names one notification of its origin: a new one takes the old one's place.
      std::lock_guard lock(registry->mutex);
      for (auto& [id, shown] : registry->by_id)
        if (shown.origin == who.origin && shown.tag == who.tag) n.replaces_id = id;
    }
    auto page_event = [weak, label = who.window_label, document = who.document, handler = who.handler](const char* name) {
      auto core = weak.lock();
      if (!core || !handler) return;
      AppHandle(core).emit_to_listener(label, document, *handler, Event{name, "null"});
    };
    n.on_click = [weak, label = who.window_label, page_event] {
      if (auto core = weak.lock()) {
        if (auto window = AppHandle(core).get_window_by_label(label)) {
          (void)window->show();
          (void)window->focus();
        }
      }
      page_event("click");
    };
    std::weak_ptr<Registry> weak_registry = registry;
    auto id_cell = std::make_shared<std::uint32_t>(0);
    n.on_close = [weak_registry, id_cell, page_event] {
      if (auto r = weak_registry.lock()) {
        std::lock_guard lock(r->mutex);
        r->by_id.erase(*id_cell);
      }
      page_event("close");
    };
    std::uint32_t replaced = n.replaces_id;
    auto id = app.backend().notify(n);
    if (!id) {
      responder.reject_text(id.error());
      co_return;
    }
    {
      std::lock_guard lock(registry->mutex);
      *id_cell = *id;
      if (replaced && replaced != *id) registry->by_id.erase(replaced);
      registry->by_id[*id] = std::move(who);
    }
    responder.resolve(std::to_string(*id));
  }

  // {notifications: [id, ...]}: closes those this page's origin showed; others are left.
  void cancel(InvokeCall& call) {
    const Json* ids = member(std::get_if<Json>(&call.payload), "notifications");
    if (!ids || !ids->is_array()) {
      call.responder.reject_text("invalid args `notifications` for command `cancel`: a list of ids is required");
      return;
    }
    std::vector<std::uint32_t> mine;
    {
      std::lock_guard lock(registry_->mutex);
      for (const auto& v : *ids) {
        if (!callback_id(v) || v.get<std::uint64_t>() > UINT32_MAX) continue;
        auto id = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        auto it = registry_->by_id.find(id);
        if (it != registry_->by_id.end() && it->second.origin == call.origin) mine.push_back(id);
      }
    }
    Backend& backend = call.app().backend();
    for (auto id : mine) (void)backend.close_notification(id);
    call.responder.resolve("null");
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<Questions> questions_ = std::make_shared<Questions>();
};

}  // namespace

std::unique_ptr<Plugin> init_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace shell
