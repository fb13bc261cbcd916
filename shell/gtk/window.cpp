// A shell window: a GtkWindow whose content is a WebKitWebView (with a loading bar over it), its scripts,
// handlers, page calls and requests.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <gio/gunixfdlist.h>

#include "backend_impl.hpp"
#include "shell/bridge.hpp"
#include "shell/engine.hpp"
#include "webext/protocol.hpp"

namespace shell::gtk {

namespace {

// A reference to a page call's message, released on the loop thread whatever thread
// drops the last answer handle.
class MessageRef {
 public:
  MessageRef(GtkBackend& backend, WebKitUserMessage* message)
      : backend_(backend), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~MessageRef() {
    WebKitUserMessage* m = message_;
    if (backend_.on_loop_thread()) {
      g_object_unref(m);
    } else {
      backend_.post([m] { g_object_unref(m); });
    }
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  WebKitUserMessage* get() const { return message_; }

 private:
  GtkBackend& backend_;
  WebKitUserMessage* message_;
};

void send_reply(WebKitUserMessage* message, bool ok, std::string json) {
  // The answer's text goes into the message as it is, without a copy: a picked image's
  // answer is tens of MB. Not marked trusted: the web process checks its UTF-8 when it
  // reads it (a handler's text may carry a system message in another encoding).
  auto* text = new std::string(std::move(json));
  GVariant* params = g_variant_new_from_data(G_VARIANT_TYPE(ipc::kReplyFormat), text->c_str(), text->size() + 1, FALSE,
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, text);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(ok ? ipc::kReplyResolved : ipc::kReplyRejected, params));
}

// A bytes answer: its description in the message, the memory file beside it in the
// message's file list, which carries the descriptor, not the bytes.
void send_bytes_reply(WebKitUserMessage* message, BytesAnswer answer) {
  GVariantBuilder members;
  g_variant_builder_init(&members, G_VARIANT_TYPE("a(ssb)"));
  for (const BytesAnswer::Member& m : answer.members)
    g_variant_builder_add(&members, "(ssb)", m.key.c_str(), m.text.c_str(), m.then_base64);
  GUnixFDList* files = g_unix_fd_list_new();
  GError* error = nullptr;
  const int index = g_unix_fd_list_append(files, answer.bytes.fd(), &error);  // a duplicate
  if (index < 0) {
    // Out of descriptors: the page hears so, as of any reply it cannot have.
    std::string text = to_json_text(Json(std::string("could not send the answer: ") + error->message));
    g_error_free(error);
    g_variant_builder_clear(&members);
    g_object_unref(files);
    send_reply(message, false, std::move(text));
    return;
  }
  GVariant* params = g_variant_new("(@a(ssb)ht)", g_variant_builder_end(&members), index,
                                   static_cast<guint64>(answer.bytes.size()));
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(ipc::kReplyBytes, params, files));
  g_object_unref(files);
}

// `skip`: a page the script is not run in (null: none).
WebKitUserScript* user_script(const std::string& source, WebKitUserContentInjectedFrames frames,
                              const char* const* skip) {
  return webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, skip);
}

void add_user_script(WebKitUserContentManager* ucm, const std::string& source, WebKitUserContentInjectedFrames frames,
                     const char* const* skip) {
  WebKitUserScript* script = user_script(source, frames, skip);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

GdkPixbuf* icon_pixbuf(const Image& image) {
  if (!image.rgba || image.width == 0 || image.height == 0) return nullptr;
  // The pixels are compiled in and live as long as the process.
  return gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
}

// The configured size, made smaller where the monitor's work area is (never below the
// minimum size): the window must fit on a small screen.
std::pair<int, int> fit_to_work_area(int width, int height, int min_width, int min_height) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {width, height};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width > 0) width = std::max(std::min(width, area.width), min_width);
  if (area.height > 0) height = std::max(std::min(height, area.height), min_height);
  return {width, height};
}

// ---------------------------------------------------------------- popups

// Windows a page opens live outside the shell: plain windows with plain web views.
void on_popup_ready(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{0, 0, 0, 0};
  webkit_window_properties_get_geometry(props, &geometry);
  gtk_window_set_default_size(GTK_WINDOW(window), geometry.width > 0 ? geometry.width : 900,
                              geometry.height > 0 ? geometry.height : 700);
  gtk_container_add(GTK_CONTAINER(window), attach_browsing(GTK_WINDOW(window), view));
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  auto set_title = +[](WebKitWebView* v, GParamSpec*, gpointer w) {
    const char* title = webkit_web_view_get_title(v);
    gtk_window_set_title(GTK_WINDOW(w), title ? title : "");
  };
  // The page may have its title already: the view is ready to show only after its load began.
  set_title(view, nullptr, window);
  g_signal_connect(view, "notify::title", G_CALLBACK(set_title), window);
  gtk_widget_show_all(window);
}

GtkWidget* on_popup_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer profile) {
  return open_page_window(view, action, *static_cast<Profile*>(profile));
}

}  // namespace

GtkWidget* create_popup_view(WebKitWebView* opener, Profile& profile) {
  // Related to the opener (same web process, so window.opener works) with settings of
  // its own: not the client's user agent. The engine gives a related view its opener's
  // user scripts; they find no bridge there, since the web-process extension gives no
  // native call function to pages outside the shell, and so do nothing.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "settings", settings, nullptr));
  g_object_unref(settings);
  // Marked before the engine makes its page, so that its first document is known as outside.
  profile.add_outside_page(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_popup_create), &profile);
  return view;
}

// ---------------------------------------------------------------- shell window

ShellWindow::ShellWindow(GtkBackend& backend, Profile& profile, std::weak_ptr<AppCore> core, WindowBuilder builder)
    : backend_(backend), profile_(profile), core_(std::move(core)), builder_(std::move(builder)) {}

ShellWindow::~ShellWindow() {
  // Only when the application goes before its windows: no signal may reach us after.
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

Result<std::shared_ptr<ShellWindow>> create_shell_window(GtkBackend& backend, Profile& profile, const AppHandle& app,
                                                         WindowBuilder builder) {
  auto window = std::make_shared<ShellWindow>(backend, profile, app.core(), std::move(builder));
  auto status = window->build();
  if (!status) return fail(status.error());
  return window;
}

void ShellWindow::add_scripts(WebKitUserContentManager* ucm, const AppHandle& app, const Url& start) {
  PageScripts page = page_scripts_for(app, builder_, start);
  const char* skip_only[] = {page.skip_page ? page.skip_page->c_str() : nullptr, nullptr};
  const char* const* skip = page.skip_page ? skip_only : nullptr;
  for (const auto& s : page.scripts)
    add_user_script(ucm, s.source, s.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    skip);
}

Status ShellWindow::build() {
  auto core = core_.lock();
  if (!core) return fail("the application is gone");
  AppHandle app(core);
  const WindowEntry& e = builder_.entry;
  auto start = window_start_url(e);
  if (!start) return fail("invalid window URL `" + e.url + "`: " + start.error());

  WebKitSettings* settings = webkit_settings_new();
  if (builder_.user_agent) webkit_settings_set_user_agent(settings, builder_.user_agent->c_str());
  // Site-specific quirks would replace the user agent on some hosts: pages must see ours.
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, !e.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, e.devtools.value_or(false));
  // A page that asks for a new window gets one, with or without a click: the new-window
  // handler and the shell's page rules decide, not WebKit's pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // The page cache would bring a document back without a new window object, which is
  // when the web process reports the main frame's document: the window would go on
  // judging the page's questions as the document before it. Back and Forward load anew.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_scripts(ucm, app, *start);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", profile_.context(), "settings", settings,
                                       "user-content-manager", ucm, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  // With drag and drop off, the shell takes no drops for itself: the web view keeps its
  // own drop target, so pages get their HTML5 drag and drop.
  if (e.background_color) {
    GdkRGBA rgba;
    if (gdk_rgba_parse(&rgba, e.background_color->c_str())) webkit_web_view_set_background_color(view_, &rgba);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  watch_page_starts(view_, core_, label(), true);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&ShellWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&ShellWindow::on_create), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&ShellWindow::on_user_message), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&ShellWindow::on_permission_request), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&ShellWindow::on_script_dialog), this);
  // A page's window.close() leaves a shell window open, as a browser leaves a window no
  // script opened: the user and the tray end the client. Windows a page opened close.

  gtk_window_set_title(w, e.title.c_str());
  auto [width, height] = fit_to_work_area(static_cast<int>(e.width), static_cast<int>(e.height),
                                          static_cast<int>(e.min_width.value_or(0)),
                                          static_cast<int>(e.min_height.value_or(0)));
  gtk_window_set_default_size(w, width, height);
  GdkGeometry hints{};
  int mask = 0;
  if (e.min_width || e.min_height) {
    hints.min_width = static_cast<int>(e.min_width.value_or(0));
    hints.min_height = static_cast<int>(e.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (e.max_width || e.max_height) {
    hints.max_width = static_cast<int>(e.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(e.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (e.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (e.x && e.y) {
    gtk_window_move(w, static_cast<int>(*e.x), static_cast<int>(*e.y));
  }
  gtk_window_set_resizable(w, e.resizable);
  gtk_window_set_decorated(w, e.decorations);
  gtk_window_set_deletable(w, e.closable);
  gtk_window_set_keep_above(w, e.always_on_top);
  gtk_window_set_keep_below(w, e.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, e.skip_taskbar);
  gtk_window_set_accept_focus(w, e.focusable);
  gtk_window_set_focus_on_map(w, e.focus);
  if (e.visible_on_all_workspaces) gtk_window_stick(w);
  if (e.maximized) gtk_window_maximize(w);
  if (e.fullscreen) gtk_window_fullscreen(w);

  if (!builder_.icon) {
    set_app_icon(w, app.app_icon());
  } else if (GdkPixbuf* pixbuf = icon_pixbuf(*builder_.icon)) {
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }

  GtkWidget* content = attach_browsing(w, view_);
  gtk_container_add(GTK_CONTAINER(window_), content);
  g_signal_connect(window_, "destroy", G_CALLBACK(&ShellWindow::on_destroy), this);

  for (const auto& host : builder_.prefetch_hosts) webkit_web_context_prefetch_dns(profile_.context(), host.c_str());
  webkit_web_view_load_uri(view_, start->href().c_str());
  if (e.visible) {
    gtk_widget_show_all(window_);
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(content);
  }
  return {};
}

void ShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  // The last reference may be the core's; keep this object alive until we are done.
  auto keep = self->weak_from_this().lock();
  self->backend_.window_gone(AppHandle(self->core_.lock()), self->label());
}

Status ShellWindow::request(std::function<void(ShellWindow&)> fn) {
  if (backend_.on_loop_thread()) {
    if (!window_) return fail("the window is closed");
    run_or_hold(std::move(fn));
    return {};
  }
  auto run = [weak = weak_from_this(), fn = std::move(fn)]() mutable {
    if (auto self = weak.lock(); self && self->window_) self->run_or_hold(std::move(fn));
  };
  // In order with the events on their way to the page.
  if (auto core = core_.lock()) {
    AppHandle(core).post_main(std::move(run));
  } else {
    backend_.post(std::move(run));
  }
  return {};
}

Status ShellWindow::show() {
  return request([](ShellWindow& w) { gtk_widget_show_all(w.window_); });
}

Status ShellWindow::focus() {
  return request([](ShellWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

Status ShellWindow::eval_script(std::string script) {
  return request([script = std::move(script)](ShellWindow& w) {
    webkit_web_view_evaluate_javascript(w.view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

namespace {
struct Delivery {
  std::weak_ptr<ShellWindow> window;
  DocumentRef document;
};
}  // namespace

Status ShellWindow::eval_bridge_script(const DocumentRef& document, std::string script) {
  return request([document, script = std::move(script)](ShellWindow& w) mutable {
    // The web process runs it in that frame's document; the engine's own evaluation
    // reaches the main frame only. The text goes into the message without a copy.
    auto* text = new std::string(std::move(script));
    GVariant* parts[] = {
        g_variant_new_uint64(document.frame), g_variant_new_uint64(document.document),
        g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, FALSE,
                                [](gpointer data) { delete static_cast<std::string*>(data); }, text)};
    webkit_web_view_send_message_to_page(w.view_,
                                         webkit_user_message_new(ipc::kDeliverMessage, g_variant_new_tuple(parts, 3)),
                                         nullptr, &ShellWindow::on_delivered,
                                         new Delivery{w.weak_from_this(), document});
  });
}

void ShellWindow::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  gboolean delivered = FALSE;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (g_strcmp0(webkit_user_message_get_name(reply), ipc::kDeliverReply) == 0 && params &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(b)")))
      g_variant_get(params, "(b)", &delivered);
    g_object_unref(reply);
  }
  g_clear_error(&error);
  if (delivered) return;
  // That document is gone (or its web process): its listeners with it.
  auto self = delivery->window.lock();
  if (!self) return;
  if (auto core = self->core_.lock()) frame_document_ended(AppHandle(core), self->label(), delivery->document);
}

Status ShellWindow::navigate(const Url& url) {
  return request([href = url.href()](ShellWindow& w) { webkit_web_view_load_uri(w.view_, href.c_str()); });
}

void ShellWindow::run_or_hold(std::function<void(ShellWindow&)> fn) {
  if (clearing_) {
    held_.push_back(std::move(fn));
    return;
  }
  fn(*this);
}

void ShellWindow::release_held() {
  clearing_ = false;
  auto held = std::move(held_);
  held_.clear();
  for (auto& fn : held) {
    if (!window_) return;
    if (clearing_) {  // a held request cleared again: the rest waits for that one
      held_.push_back(std::move(fn));
      continue;
    }
    fn(*this);
  }
}

Status ShellWindow::clear_website_data() {
  return request([](ShellWindow& w) {
    w.clearing_ = true;
    // The engine answers within moments; should it never, the window is not left waiting.
    auto done = std::make_shared<bool>(false);
    auto release = [weak = w.weak_from_this(), done] {
      if (std::exchange(*done, true)) return;
      if (auto self = weak.lock()) self->release_held();
    };
    w.profile_.clear_website_data(release);
    w.backend_.post_after(std::chrono::seconds(10), release);
  });
}

Status ShellWindow::close() {
  return request([](ShellWindow& w) { gtk_widget_destroy(w.window_); });
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (self->builder_.on_navigation && !self->builder_.on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // A new-window request: when allowed, "create" opens it outside the shell.
  if (self->builder_.on_new_window &&
      self->builder_.on_new_window(uri, WindowFeatures{}) == NewWindowResponse::Deny) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* ShellWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  return open_page_window(view, action, static_cast<ShellWindow*>(data)->profile_);
}

gboolean ShellWindow::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  std::vector<std::string> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) kinds.emplace_back("screen");
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.emplace_back("microphone");
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.emplace_back("camera");
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    // Only the engine's own Notification asks here (a frame that runs no page scripts):
    // a grant would let the engine show this origin's notifications itself, workers'
    // too, past the client. The client's Notification asks through the plugin.
    webkit_permission_request_deny(request);
    return TRUE;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kinds.emplace_back("location");
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    kinds.emplace_back("device-info");
  }
  if (kinds.empty()) return FALSE;  // the engine's default: refused
  auto core = self->core_.lock();
  if (!core) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  auto* held = WEBKIT_PERMISSION_REQUEST(g_object_ref(request));
  handle_permission_request(AppHandle(core),
                            PermissionCall{self->label(), uri ? uri : "", self->main_document_origin_, std::move(kinds)},
                            [held](bool allowed) {
                              if (allowed) {
                                webkit_permission_request_allow(held);
                              } else {
                                webkit_permission_request_deny(held);
                              }
                              g_object_unref(held);
                            });
  return TRUE;
}

gboolean ShellWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), ipc::kDocumentMessage) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    const char* origin = "null";
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) g_variant_get(params, "(&s)", &origin);
    self->main_document_origin_ = origin;
    set_page_origin(self->view_, self->main_document_origin_);
    if (auto core = self->core_.lock()) window_document_committed(AppHandle(core), self->label());
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), ipc::kDocumentEndedMessage) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    guint64 frame = 0, document = 0;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tt)"))) g_variant_get(params, "(tt)", &frame, &document);
    if (auto core = self->core_.lock(); core && document)
      frame_document_ended(AppHandle(core), self->label(), DocumentRef{frame, document});
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), ipc::kInvokeMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  auto core = self->core_.lock();
  // Anything malformed is dropped unanswered, like a call the gate ignores.
  if (!core || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(ipc::kInvokeFormat))) return TRUE;

  const char *command = nullptr, *json = nullptr, *key = nullptr, *uri = nullptr, *origin = nullptr;
  GVariant* bytes = nullptr;
  gboolean is_bytes = FALSE, main_frame = FALSE;
  guint64 frame = 0, document = 0;
  g_variant_get(params, "(&s&s@ayb&s&sb&stt)", &command, &json, &bytes, &is_bytes, &key, &uri, &main_frame, &origin,
                &frame, &document);

  FrameCall call;
  call.window_label = self->label();
  call.command = bounded_command_name(std::string_view(command, strnlen(command, kMaxCommandName + 1)));
  call.invoke_key = key;
  call.page_url = uri;
  call.document_origin = origin;
  call.document = DocumentRef{frame, document};
  if (is_bytes) {
    gsize n = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    call.bytes.emplace(p, n);
  } else {
    call.json = json;
  }
  auto ref = std::make_shared<MessageRef>(self->backend_, message);
  call.reply = [ref](bool ok, std::string text) { send_reply(ref->get(), ok, std::move(text)); };
  call.bytes_reply = [ref](BytesAnswer answer) { send_bytes_reply(ref->get(), std::move(answer)); };
  // The arguments live in the message's parameters until the call has been read.
  handle_frame_call(AppHandle(core), std::move(call));
  g_variant_unref(bytes);
  return TRUE;
}

}  // namespace shell::gtk
