// The gate in front of every page call, and the core modules pages reach through it.
#include "shell/bridge.hpp"
#include "shell/plugin.hpp"


#include "core.hpp"
#include "shell/call_bounds.hpp"

namespace shell {


namespace {

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
// The command readers' outer form, for arguments that cannot be read at all.
std::string unreadable(std::string_view command, std::string_view why) {
  return "invalid args `payload` for command `" + std::string(command) + "`: " + std::string(why);
}

}  // namespace

// A payload that fails the bounded parse becomes JSON null with its fault recorded.
// handle_page_message then rejects the call with that fault instead of passing null on.
void PageMessage::read_json_payload(std::string_view text) {
  if (auto value = parse_json_bounded(text)) {
    payload = std::move(*value);
    payload_fault.clear();
  } else {
    payload = Json();
    payload_fault = value.error();
  }
}

void AppHandle::handle_page_message(PageMessage message) const {
  if (message.invoke_key != core_->invoke_key) return;  // no answer at all

  // Under the table's lock: who called, and the grants that admit the key from there.
  std::shared_ptr<const Admission> a;
  {
    std::lock_guard lock(core_->acl_mutex);
    // The returned Admission also travels in the InvokeCall, so a handler sees the same command,
    // grants and origin that admitted it.
    a = core_->gate_memo.admit(core_->context.acl, GateCall{message.command, message.page_url, message.document_origin,
                                                            message.webview.window_label, message.webview.label});
  }
  // Refusal comes before the arguments are read, so a refused call's arguments are never parsed.
  if (a->route == Admission::Route::Refused) {
    message.responder.reject_text(a->refusal);
    return;
  }
  if (message.unread) {
    const PageMessage::Unread& args = *message.unread;
    // The limit counts the command name plus either the raw bytes or the JSON text. Example: a
    // 10-byte command leaves the limit minus 10 for arguments.
    if (message.command.size() + (args.bytes ? args.bytes->size() : args.json.size()) > kMaxCallBytes) {
      message.responder.reject_text(kCallTooLarge);
      return;
    }
    if (args.bytes) {
      message.payload = std::vector<std::uint8_t>(args.bytes->begin(), args.bytes->end());
    } else {
      message.read_json_payload(args.json);
    }
    // Clearing unread marks the arguments as read, so they are never parsed twice.
    message.unread.reset();
  }
  if (!message.payload_fault.empty()) {
    // The error names the admitted command, not the message's own text.
    message.responder.reject_text(unreadable(a->command, message.payload_fault));
    return;
  }

  InvokeCall call{a->command,           std::move(message.payload), std::move(message.webview),
                  std::move(message.responder), a->grants, core_, a->origin, a};
  // A handler may move the responder out of the call only when it takes the call.
  if (a->route == Admission::Route::Plugin) {
    Plugin* p = plugin(a->plugin);
    // A missing plugin, or one whose handle returns false, gives the same "Command … not found"
    // text as an unknown command on the app's handler.
    if (!p || !p->handle(call.command, call)) call.responder.reject_text(not_found(call.command));
    return;
  }
  if (!core_->invoke_handler || !core_->invoke_handler(call)) call.responder.reject_text(not_found(call.command));
}

// ---------------------------------------------------------------- core modules

namespace {

// Listeners of one document at most, and of a window's documents (its frames') together:
// an emit copies its event for each.
constexpr std::size_t kMaxPageListeners = 1024;
// 4 × 1024 gives a window cap of 4096 listeners over all its documents.
constexpr std::size_t kMaxWindowListeners = 4 * kMaxPageListeners;

// Caller holds the core's lock.
std::size_t window_listeners(const AppCore& core, const std::string& label) {
  // Keys sort by window label first. The walk starts at the lower bound for the label with a
  // default document and handler 0, and it stops at the first key with another label.
  std::size_t n = 0;
  for (auto it = core.page_listeners.lower_bound({label, DocumentRef{}, 0});
       it != core.page_listeners.end() && it->first.window_label == label; ++it)
    ++n;
  return n;
}

// Caller holds the core's lock. A document's listeners are next to one another.
std::size_t document_listeners(const AppCore& core, const AppCore::PageListenerKey& key) {
  std::size_t n = 0;
  for (auto it = core.page_listeners.lower_bound({key.window_label, key.document, 0});
       it != core.page_listeners.end() && it->first.window_label == key.window_label &&
       it->first.document == key.document;
       ++it)
    ++n;
  return n;
}

// Rejects a bytes payload, a non-object, or a missing or non-string member. The message names the
// key, e.g. "missing or invalid `event`".
Result<std::string> string_member(const InvokeCall& call, const char* key) {
  const Json* obj = std::get_if<Json>(&call.payload);
  if (!obj || !obj->is_object() || !obj->contains(key) || !(*obj)[key].is_string())
    return fail(std::string("missing or invalid `") + key + "`");
  return (*obj)[key].get<std::string>();
}

class EventModule final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(const std::string& command, InvokeCall& call) override {
    AppCore& core = *call.core;
    const Json* obj = std::get_if<Json>(&call.payload);
    if (command == "listen") {
      auto event = string_member(call, "event");
      if (!event || !is_valid_event_name(*event)) {
        call.responder.reject_text(event ? "invalid event name" : event.error());
        return true;
      }
      // obj is non-null here, because string_member succeeded only on a JSON object payload.
      if (!obj->contains("handler") || !(*obj)["handler"].is_number_unsigned()) {
        call.responder.reject_text("missing or invalid `handler`");
        return true;
      }
      auto handler = (*obj)["handler"].get<std::uint64_t>();
      {
        std::lock_guard lock(core.mutex);
        // The listener is the calling document's, under its own callback number.
        AppCore::PageListenerKey key{call.webview.window_label, call.webview.document, handler};
        auto it = core.page_listeners.find(key);
        // Every emit walks the listeners: a page cannot make that walk as long as it likes.
        if (it == core.page_listeners.end() && document_listeners(core, key) >= kMaxPageListeners) {
          call.responder.reject_text("too many listeners: a page may have " + std::to_string(kMaxPageListeners) +
                                     " at most");
          return true;
        }
        if (it == core.page_listeners.end() && window_listeners(core, key.window_label) >= kMaxWindowListeners) {
          call.responder.reject_text("too many listeners: a window's pages may have " +
                                     std::to_string(kMaxWindowListeners) + " at most");
          return true;
        }
        core.page_listeners[std::move(key)] = *event;
      }
      // The answer echoes the handler number, which is the id the page later passes to unlisten.
      call.responder.resolve(std::to_string(handler));
      return true;
    }
    if (command == "unlisten") {
      // A malformed or unknown id still resolves null. The key includes the caller's window and
      // document, so only the caller's own listeners can be removed.
      if (obj && obj->is_object() && obj->contains("eventId") && (*obj)["eventId"].is_number_unsigned()) {
        std::lock_guard lock(core.mutex);
        core.page_listeners.erase(AppCore::PageListenerKey{call.webview.window_label, call.webview.document,
                                                           (*obj)["eventId"].get<std::uint64_t>()});
      }
      call.responder.resolve("null");
      return true;
    }
    if (command == "emit") {
      auto event = string_member(call, "event");
      if (!event) {
        call.responder.reject_text(event.error());
        return true;
      }
      // A missing payload is sent as JSON null. emit_event checks the name and reaches native
      // handlers and page listeners alike.
      Json payload = obj->contains("payload") ? (*obj)["payload"] : Json();
      auto status = call.app().emit_event(*event, payload);
      if (status) {
        call.responder.resolve("null");
      } else {
        call.responder.reject_text(status.error());
      }
      return true;
    }
    return false;
  }
};

class WebviewModule final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool handle(const std::string& command, InvokeCall& call) override {
    // Other commands return false, so the bridge answers "not found".
    if (command != "clear_all_browsing_data") return false;
    // The window comes from the calling webview's own window label, so a page can only clear its
    // own window's data.
    auto window = call.app().get_window_by_label(call.webview.window_label);
    if (!window) {
      call.responder.reject_text("webview not found");
      return true;
    }
    auto status = window->clear_browsing_data();
    if (status) {
      call.responder.resolve("null");
    } else {
      call.responder.reject_text(status.error());
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_module() { return std::make_unique<EventModule>(); }
std::unique_ptr<Plugin> make_webview_module() { return std::make_unique<WebviewModule>(); }

}  // namespace shell
