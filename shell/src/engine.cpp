// The web-view rules every backend shares: page calls from frames, script dialogs and
// permission requests judged as the document that made them, the client's own scheme,
// the scripts of a shell window's pages, and the windows' ends.
#include "shell/engine.hpp"

#include <algorithm>

#include "core.hpp"
#include "loop_queue.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gate.hpp"
#include "shell/site_permissions.hpp"

namespace shell {

void handle_frame_call(const AppHandle& app, FrameCall call) {
  PageMessage m;
  m.command = std::move(call.command);
  m.invoke_key = std::move(call.invoke_key);
  m.page_url = std::move(call.page_url);
  m.document_origin = std::move(call.document_origin);
  m.webview = WebviewInfo{call.window_label, call.window_label, call.document};
  // Read past the gate, and only for a call it admits.
  m.unread = PageMessage::Unread{call.json, call.bytes};
  auto reply = std::make_shared<Responder::Sink>(std::move(call.reply));
  std::weak_ptr<LoopQueue> loop = app.core()->loop;
  Responder::BytesSink bytes_sink;
  if (call.bytes_reply) {
    auto bytes_reply = std::make_shared<Responder::BytesSink>(std::move(call.bytes_reply));
    bytes_sink = [loop, bytes_reply](BytesAnswer answer) {
      auto held = std::make_shared<BytesAnswer>(std::move(answer));  // a task must be copyable
      if (auto queue = loop.lock()) queue->run_in_order([bytes_reply, held] { (*bytes_reply)(std::move(*held)); });
    };
  }
  m.responder = Responder(
      [loop, reply](bool ok, std::string text) {
        if (auto queue = loop.lock())
          queue->run_in_order([reply, ok, text = std::move(text)]() mutable { (*reply)(ok, std::move(text)); });
      },
      std::move(bytes_sink));
  app.handle_page_message(std::move(m));
}

void handle_script_dialog(const AppHandle& app, ScriptDialogCall call, std::function<void(bool)> answer) {
  // While a navigation is pending the view's URL already names the next page: the two
  // then differ, and the old document's question matches no grant.
  std::string title = "this page";
  if (auto url = Url::parse(call.view_url); url && url_has_origin(*url, call.document_origin))
    title = is_local_page(*url) ? app.config().product_name.value_or(app.config().identifier) : url->origin();

  PageMessage m;
  m.command = "plugin:dialog|message";
  m.invoke_key = app.invoke_key();
  m.page_url = std::move(call.view_url);
  m.document_origin = std::move(call.document_origin);
  m.webview = WebviewInfo{call.window_label, call.window_label};
  m.payload = Json{{"message", std::move(call.message)},
                   {"title", title},
                   {"kind", "info"},
                   {"buttons", call.confirm ? "OkCancel" : "Ok"}};
  m.responder = Responder([app, answer = std::move(answer)](bool ok, const std::string& json) {
    // A refused call answers like a dismissed dialog: alert returns, confirm is false.
    bool yes = ok && json == "true";
    if (app.on_main_thread()) {
      answer(yes);
    } else {
      app.post_main([answer, yes] { answer(yes); });
    }
  });
  app.handle_page_message(std::move(m));
}

void handle_permission_request(const AppHandle& app, PermissionCall call, std::function<void(bool)> answer) {
  // Judged as the document that is there: a view on its way elsewhere asks nobody.
  auto url = Url::parse(call.view_url);
  if (!url || !url_has_origin(*url, call.document_origin) || call.kinds.empty()) return answer(false);
  const std::string& origin = call.document_origin;
  SitePermissions& store = app.site_permissions();
  if (call.kinds.size() == 1 && call.kinds[0] == "device-info") {
    answer(store.get(origin, "microphone").value_or(false) || store.get(origin, "camera").value_or(false));
    return;
  }
  store.ask(SitePermissionRequest{std::move(call.window_label), origin, std::move(call.kinds), {}},
            [answer = std::move(answer)](std::optional<bool> given) { answer(given.value_or(false)); });
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path's escapes undone; none for a broken escape or an escaped NUL.
std::optional<std::string> unescape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    int hi = i + 1 < path.size() ? hex_digit(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? hex_digit(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

}  // namespace

LocalResponse serve_local(const AppHandle& app, std::string_view uri) {
  auto url = Url::parse(uri);
  std::optional<std::vector<unsigned char>> body;
  std::string key;
  if (app.valid() && url && is_local_page(*url)) {
    key = unescape_path(url->path()).value_or("");
    if (key.empty() || key == "/") key = "/index.html";
    if (const AssetOps* ops = app.context().asset_ops) body = ops->get(app.context().assets, key);
  }
  if (!body) {
    std::string text = "not found";
    return LocalResponse{404, "Not Found", "text/plain", std::vector<unsigned char>(text.begin(), text.end())};
  }
  return LocalResponse{200, "OK", std::string(asset_mime_type(key)), std::move(*body)};
}

PageScripts page_scripts_for(const AppHandle& app, const WindowBuilder& builder, const Url& start) {
  PageScripts out;
  // Engines match scheme, host and path, and never a pattern with a query or a fragment;
  // a '*' in the path would name other pages too, so such a start page keeps the scripts.
  std::string start_href = start.href();
  start_href = start_href.substr(0, start_href.find_first_of("?#"));
  if (!builder.scripts_on_start_page && start_href.find('*') == std::string::npos) out.skip_page = start_href;
  out.scripts.push_back(PageScript{bridge_script(app.invoke_key()), true});
  for (auto& p : app.core()->plugins)
    for (auto& s : p->page_scripts()) out.scripts.push_back(PageScript{std::move(s), true});
  for (const auto& s : builder.init_scripts) out.scripts.push_back(PageScript{s, false});
  return out;
}

namespace {
// Caller holds the core's lock. Every document of the window, or the one given.
void drop_page_listeners(AppCore& core, std::string_view label, const DocumentRef* document = nullptr) {
  std::erase_if(core.page_listeners, [label, document](const auto& entry) {
    return entry.first.window_label == label && (!document || entry.first.document == *document);
  });
}
}  // namespace

void window_destroyed(const AppHandle& app, std::string_view label) {
  bool last = false;
  {
    std::lock_guard lock(app.core()->mutex);
    auto& windows = app.core()->windows;
    auto it = windows.find(label);
    if (it != windows.end()) {
      windows.erase(it);
      // Closing the last window ends the application.
      last = windows.empty();
    }
    drop_page_listeners(*app.core(), label);
  }
  if (last) app.exit_app(0);
}

void window_document_committed(const AppHandle& app, std::string_view label) {
  {
    // Listeners belong to the document that made them: the next page, of whatever
    // origin, must not hear what was meant for the last one, nor its frames what was
    // meant for the last page's frames.
    std::lock_guard lock(app.core()->mutex);
    drop_page_listeners(*app.core(), label);
  }
  page_limits_document_committed(*app.core(), label);
  // Outside the lock: a plugin may call back into the application. The list is fixed
  // once the application is built.
  for (auto& p : app.core()->plugins) p->document_committed(label);
}

void frame_document_ended(const AppHandle& app, std::string_view label, const DocumentRef& document) {
  std::lock_guard lock(app.core()->mutex);
  drop_page_listeners(*app.core(), label, &document);
}

}  // namespace shell
