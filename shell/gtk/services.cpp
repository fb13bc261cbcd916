// Platform services of the GTK backend: the file chooser, desktop notifications over
// D-Bus, and the default handler for URLs.
#include <cctype>
#include <condition_variable>

#include "backend_impl.hpp"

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

Status GtkBackend::notify(const Notification& n) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(text);
  }
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Lumoria", 0u, "", n.title.c_str(), n.body.c_str(), nullptr,
                                 nullptr, -1);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "the notification was not shown";
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

Status GtkBackend::open_url(std::string_view url) {
  std::string u(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open " + u;
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

}  // namespace shell::gtk
