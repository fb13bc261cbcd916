// The gate in front of every page call, and the core modules pages reach through it.
#include "shell/bridge.hpp"

#include "core.hpp"

namespace shell {

Result<Url> window_start_url(const WindowEntry& entry) {
  if (auto absolute = Url::parse(entry.url); absolute && absolute->scheme() != kLocalScheme) return absolute;
  std::string path = entry.url;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return Url::parse(std::string(kLocalScheme) + "://" + std::string(kLocalHost) + path);
}

bool is_local_page(const Url& page) {
  // The scheme and host of the local origin, whatever the port: only our own scheme
  // handler ever answers that scheme. (Its base URL is the origin itself, so the
  // same-scheme-host-port test is covered by this one.)
  if (page.scheme() == kLocalScheme && page.host() == kLocalHost) return true;
  // <protocol>.localhost on the local scheme, for protocols registered with the shell.
  constexpr std::string_view suffix = ".localhost";
  const std::string& host = page.host();
  if (page.scheme() == kLocalScheme && host.size() > suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string_view name(host.data(), host.size() - suffix.size());
    if (name == kLocalScheme) return true;
  }
  return false;
}

namespace {

std::string not_allowed(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }
std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace

void AppHandle::handle_page_message(PageMessage message) const {
  std::optional<Url> page_url;
  if (auto u = Url::parse(message.page_url)) page_url = std::move(*u);
  bool local = page_url && is_local_page(*page_url);
  PageOrigin origin;
  if (!local) origin.remote = page_url;

  if (message.invoke_key != core_->invoke_key) return;  // no answer at all

  std::optional<std::vector<CommandGrant>> grants;
  bool has_app_manifest;
  {
    std::lock_guard lock(core_->acl_mutex);
    // A page whose URL does not parse is remote with no URL: no remote grant matches it.
    if (local || page_url) {
      grants = resolve_command_grants(core_->context.acl, message.command, message.webview.window_label,
                                      message.webview.label, origin);
    }
    has_app_manifest = core_->context.acl.has_app_manifest;
  }

  InvokeCall call{"", std::move(message.payload), std::move(message.webview), message.responder, {}, core_};
  if (grants) call.grants = std::move(*grants);
  call.origin = local ? std::string(kLocalScheme) + "://" + std::string(kLocalHost) : page_url ? page_url->origin() : "null";

  constexpr std::string_view prefix = "plugin:";
  const std::string& key = message.command;
  if (key.compare(0, prefix.size(), prefix) == 0) {
    std::string_view rest(key);
    rest.remove_prefix(prefix.size());
    auto bar = rest.find('|');
    std::string plugin_name(rest.substr(0, bar));
    std::string command;
    if (bar != std::string_view::npos) {
      std::string_view tail = rest.substr(bar + 1);
      command = std::string(tail.substr(0, tail.find('|')));
    }
    // The grant test comes before the plugin lookup. (This shell has no internal
    // channel-data command that would be exempt from it.)
    if (!grants) {
      message.responder.reject_text(not_allowed(key));
      return;
    }
    call.command = command;
    Plugin* target = plugin(plugin_name);
    if (!target || !target->handle(command, call)) message.responder.reject_text(not_found(command));
    return;
  }

  call.command = key;
  if (!(local && !has_app_manifest) && !grants) {
    message.responder.reject_text(not_allowed(key));
    return;
  }
  if (!core_->invoke_handler || !core_->invoke_handler(call)) message.responder.reject_text(not_found(key));
}

// ---------------------------------------------------------------- core modules

namespace {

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
      if (!obj->contains("handler") || !(*obj)["handler"].is_number_unsigned()) {
        call.responder.reject_text("missing or invalid `handler`");
        return true;
      }
      auto handler = (*obj)["handler"].get<std::uint64_t>();
      {
        std::lock_guard lock(core.mutex);
        // Handler ids are the page's own numbers: one window cannot take over another's.
        auto it = core.page_listeners.find(handler);
        if (it != core.page_listeners.end() && it->second.window_label != call.webview.window_label) {
          call.responder.reject_text("handler id already in use");
          return true;
        }
        core.page_listeners[handler] = AppCore::PageListener{*event, call.webview.window_label};
      }
      call.responder.resolve(std::to_string(handler));
      return true;
    }
    if (command == "unlisten") {
      if (obj && obj->is_object() && obj->contains("eventId") && (*obj)["eventId"].is_number_unsigned()) {
        std::lock_guard lock(core.mutex);
        auto it = core.page_listeners.find((*obj)["eventId"].get<std::uint64_t>());
        if (it != core.page_listeners.end() && it->second.window_label == call.webview.window_label)
          core.page_listeners.erase(it);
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
    if (command != "clear_all_browsing_data") return false;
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
