// Platform services of the GTK backend: the file chooser, message boxes, site permission
// questions, desktop notifications over D-Bus, and the default handler for URLs.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <utility>

#include "backend_impl.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/notification.hpp"

namespace shell::gtk {

namespace {

// "*.png" matching any letter case: GTK 3's patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '\\';
      p += static_cast<char>(c);
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

struct PickState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  Result<std::optional<FilePick>> answer = std::optional<FilePick>{};
};

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* state = static_cast<std::shared_ptr<PickState>*>(data);
  std::optional<FilePick> pick;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        pick = FilePick(std::filesystem::path(path));
        g_free(path);
      } else if (char* uri = g_file_get_uri(file)) {
        pick = FilePick(std::string(uri));
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  {
    std::lock_guard lock((*state)->mutex);
    (*state)->answer = std::move(pick);
    (*state)->done = true;
  }
  (*state)->cv.notify_all();
  delete state;
  g_object_unref(dialog);
}

}  // namespace

Result<std::optional<FilePick>> GtkBackend::pick_file(const FileDialogOptions& options) {
  if (on_loop_thread()) return fail("a file dialog cannot block the event loop");
  auto state = std::make_shared<PickState>();
  post([state, options] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.c_str(), nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating reference
    }
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), new std::shared_ptr<PickState>(state));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
  return std::move(state->answer);
}

// ---------------------------------------------------------------- notifications

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
// Icons are sent as pixels; a few kilobytes are plenty for a notification.
constexpr int kNotificationIconSize = 64;

// What to do when the service says a notification was clicked or closed. The service's
// signals arrive on the loop thread: they are subscribed from threads without a main
// context of their own, which means the default one.
struct Reactions {
  std::function<void()> on_click, on_close;
};
struct NotificationSignals {
  std::mutex mutex;
  std::map<std::uint32_t, Reactions> by_id;
  GDBusConnection* bus = nullptr;  // the subscriptions' connection, kept for the process
};
NotificationSignals& signals() {
  static NotificationSignals* s = new NotificationSignals;  // lives as long as the process
  return *s;
}

void on_notification_signal(GDBusConnection*, const char*, const char*, const char*, const char* name,
                            GVariant* params, gpointer) {
  std::uint32_t id = 0;
  std::function<void()> fn;
  auto& s = signals();
  if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (g_strcmp0(action, "default") != 0) return;
    std::lock_guard lock(s.mutex);
    auto it = s.by_id.find(id);
    if (it == s.by_id.end()) return;
    fn = std::exchange(it->second.on_click, nullptr);
  } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    std::uint32_t reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    std::lock_guard lock(s.mutex);
    auto node = s.by_id.extract(id);
    if (!node) return;
    fn = std::move(node.mapped().on_close);
  } else {
    return;
  }
  if (fn) fn();
}

void subscribe_once(GDBusConnection* bus) {
  auto& s = signals();
  std::lock_guard lock(s.mutex);
  if (s.bus) return;
  s.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  for (const char* member : {"ActionInvoked", "NotificationClosed"})
    g_dbus_connection_signal_subscribe(bus, kNotifyName, kNotifyName, member, kNotifyPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, nullptr, nullptr);
}

// The service takes only valid UTF-8; a page's text is cut to the bound first.
std::string bus_text(const std::string& text, std::size_t max_bytes) {
  std::string out = cut_to_bytes(text, max_bytes);
  if (g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return out;
  char* valid = g_utf8_make_valid(out.data(), static_cast<gssize>(out.size()));
  std::string fixed = valid;
  g_free(valid);
  return cut_to_bytes(fixed, max_bytes);
}

// The "image-data" hint: (width, height, rowstride, has alpha, bits per sample, channels, RGBA).
GVariant* image_hint(const Image& image) {
  if (!image.rgba || image.width == 0 || image.height == 0) return nullptr;
  GdkPixbuf* full = gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                             static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                             nullptr, nullptr);
  GdkPixbuf* small = static_cast<int>(image.width) > kNotificationIconSize
                         ? gdk_pixbuf_scale_simple(full, kNotificationIconSize,
                                                   std::max(1, static_cast<int>(image.height) * kNotificationIconSize /
                                                                   static_cast<int>(image.width)),
                                                   GDK_INTERP_BILINEAR)
                         : GDK_PIXBUF(g_object_ref(full));
  g_object_unref(full);
  int w = gdk_pixbuf_get_width(small), h = gdk_pixbuf_get_height(small), stride = gdk_pixbuf_get_rowstride(small);
  gsize size = static_cast<gsize>(stride) * static_cast<gsize>(h - 1) + static_cast<gsize>(w) * 4;
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(small), size, 1);
  GVariant* hint = g_variant_new("(iiibii@ay)", w, h, stride, TRUE, 8, 4, data);
  g_object_unref(small);
  return hint;
}

}  // namespace

namespace {
// The session bus, a reference of the caller's own.
Result<GDBusConnection*> session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(text);
  }
  return bus;
}
}  // namespace

namespace {

// The unique name of the service that owns the notification name now; empty when none does.
std::string notification_service(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kNotifyName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return {};
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

// Whether `service` (a unique name, or the well-known name, which starts a service that
// is not running) advertises "body-markup"; none when it cannot say.
std::optional<bool> asks_body_markup(GDBusConnection* bus, const std::string& service) {
  GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), kNotifyPath, kNotifyName, "GetCapabilities",
                                                nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                nullptr, nullptr);
  if (!reply) return std::nullopt;
  const char** caps = nullptr;
  g_variant_get(reply, "(^a&s)", &caps);
  bool markup = caps && g_strv_contains(caps, "body-markup");
  g_free(caps);
  g_variant_unref(reply);
  return markup;
}

// A service that renders markup in bodies would show a page's links and images: the
// body goes escaped to such a one. Asked once of each service on each connection (the
// name may pass to another service, which is asked again); `service` is set to the
// unique name the answer holds for, when known, so that the body goes to that one.
bool body_takes_markup(GDBusConnection* bus, std::string& service) {
  struct Known {
    GDBusConnection* bus = nullptr;  // held, so that no later connection takes its address
    std::string service;
    bool markup = false;
  };
  static std::mutex mutex;
  static Known known;
  service = notification_service(bus);
  {
    std::lock_guard lock(mutex);
    if (!service.empty() && known.bus == bus && known.service == service) return known.markup;
  }
  auto markup = asks_body_markup(bus, service.empty() ? kNotifyName : service);
  if (service.empty()) service = notification_service(bus);
  if (!markup) return false;
  if (!service.empty()) {
    std::lock_guard lock(mutex);
    if (known.bus != bus) {
      if (known.bus) g_object_unref(known.bus);
      known.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    }
    known.service = service;
    known.markup = *markup;
  }
  return *markup;
}

std::string markup_escaped(const std::string& text) {
  char* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

}  // namespace

Result<std::uint32_t> GtkBackend::notify(const Notification& n) {
  auto session = session_bus();
  if (!session) return fail(session.error());
  GDBusConnection* bus = *session;
  GError* error = nullptr;
  subscribe_once(bus);
  std::string title = bus_text(n.title, kNotificationTitleMax);
  // Cut before it is escaped: an entity is never split, and the shown text keeps its bound.
  std::string body = bus_text(n.body, kNotificationBodyMax);
  std::string service;
  if (body_takes_markup(bus, service)) body = markup_escaped(body);
  std::string app_id = bus_text(n.app_id, 255);
  std::string icon_name = bus_text(n.icon_name, 255);

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  if (!app_id.empty()) g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
  if (n.icon)
    if (GVariant* image = image_hint(*n.icon)) g_variant_builder_add(&hints, "{sv}", "image-data", image);
  // "default" is the click on the notification itself.
  const char* actions[] = {"default", "Open", nullptr};
  GVariant* args = g_variant_new("(susss^as@a{sv}i)", "Lumoria", n.replaces_id, icon_name.c_str(), title.c_str(),
                                 body.c_str(), actions, g_variant_builder_end(&hints), -1);
  GVariant* reply = g_dbus_connection_call_sync(bus, service.empty() ? kNotifyName : service.c_str(), kNotifyPath,
                                                kNotifyName, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "the notification was not shown";
    g_clear_error(&error);
    return fail(text);
  }
  std::uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (n.on_click || n.on_close) {
    auto& s = signals();
    std::lock_guard lock(s.mutex);
    s.by_id[id] = Reactions{n.on_click, n.on_close};
  }
  return id;
}

Status GtkBackend::close_notification(std::uint32_t id) {
  auto session = session_bus();
  if (!session) return fail(session.error());
  GDBusConnection* bus = *session;
  // The answer does not matter: the service's NotificationClosed signal is what counts.
  g_dbus_connection_call(bus, kNotifyName, kNotifyPath, kNotifyName, "CloseNotification", g_variant_new("(u)", id),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  return {};
}

// ---------------------------------------------------------------- message boxes, site permissions

GtkWindow* GtkBackend::native_window(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  auto window = it->second.lock();
  return window ? window->native_window() : nullptr;
}

void GtkBackend::show_message(MessageDialog d, std::function<void(bool)> answer) {
  if (!on_loop_thread()) {
    post([this, d = std::move(d), answer = std::move(answer)]() mutable { show_message(std::move(d), std::move(answer)); });
    return;
  }
  GtkMessageType type = d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                        : d.kind == MessageDialog::Kind::Error ? GTK_MESSAGE_ERROR
                        : d.buttons == MessageDialog::Buttons::Ok ? GTK_MESSAGE_INFO
                                                                 : GTK_MESSAGE_QUESTION;
  GtkButtonsType buttons = d.buttons == MessageDialog::Buttons::Ok         ? GTK_BUTTONS_OK
                           : d.buttons == MessageDialog::Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                           : GTK_BUTTONS_YES_NO;
  GtkWidget* dialog =
      gtk_message_dialog_new(native_window(d.window_label),
                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             buttons, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  // Enter answers yes, as in a browser's confirm, unless the dialog says otherwise; Escape
  // closes, which is no.
  const bool yes_no = d.buttons == MessageDialog::Buttons::YesNo;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), d.enter_answers_yes ? (yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK)
                                                                          : (yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL));
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, int response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                     (*fn)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                   }),
                   held);
  gtk_widget_show_all(dialog);
}

void GtkBackend::ask_permission(SitePermissionRequest r, std::function<void(std::optional<bool>)> answer) {
  if (!on_loop_thread()) {
    post([this, r = std::move(r), answer = std::move(answer)]() mutable { ask_permission(std::move(r), std::move(answer)); });
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(native_window(r.window_label),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", r.question.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Your answer is remembered for this site until you reset its permissions.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Block", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_window_set_title(GTK_WINDOW(dialog), "Permission request");
  auto* held = new std::function<void(std::optional<bool>)>(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     std::unique_ptr<std::function<void(std::optional<bool>)>> fn(
                         static_cast<std::function<void(std::optional<bool>)>*>(data));
                     // Closing the dialog without an answer refuses this once and stores nothing.
                     std::optional<bool> given;
                     if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT)
                       given = response == GTK_RESPONSE_ACCEPT;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*fn)(given);
                   }),
                   held);
  gtk_widget_show_all(dialog);
}

void GtkBackend::notification_decisions_changed(const std::map<std::string, bool>& by_origin) {
  if (!on_loop_thread()) {
    post([this, by_origin] { notification_decisions_changed(by_origin); });
    return;
  }
  if (profile_) profile_->send_notification_decisions(by_origin);
}

std::filesystem::path GtkBackend::profile_file(const AppHandle& app, std::string_view name) {
  auto dir = app.local_data_dir();
  if (!dir) return {};
  return *dir / name;
}

Status GtkBackend::open_url(std::string_view url) {
  std::string u(url);
  GError* error = nullptr;
  gboolean launched = FALSE;
  auto launch = [&] { launched = g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error); };
  // A browser started here is the user's program: its files are made as theirs are. The
  // mask is the process's, changed only on the thread that starts the engine's processes.
  if (on_loop_thread()) {
    with_user_file_mask(launch);
  } else {
    launch();
  }
  if (!launched) {
    std::string text = error ? error->message : "cannot open " + u;
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

}  // namespace shell::gtk
