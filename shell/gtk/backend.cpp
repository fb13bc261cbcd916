// The GTK backend's event loop, posting, windows and events.
#include "backend_impl.hpp"

#include "shell/engine.hpp"

#include <cstdio>

#include "shell/gtk.hpp"
#include "tray.hpp"

namespace shell::gtk {

GtkBackend::GtkBackend() : loop_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  if (loop_) g_main_loop_unref(loop_);
}

Result<int> GtkBackend::run(const AppHandle&, std::function<void()> ready) {
  loop_thread_ = std::this_thread::get_id();
  if (quit_requested_) return exit_code_.load();
  loop_ = g_main_loop_new(nullptr, FALSE);
  auto* start = new std::function<void()>(std::move(ready));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        if (*fn) (*fn)();
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (!quit_requested_) g_main_loop_run(loop_);
  // Nothing half-written is left in the user's download folder.
  end_downloads();
  return exit_code_.load();
}

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GtkBackend::post(std::function<void()> fn) {
  // Sources of one priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), delete_fn);
}

void GtkBackend::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                     new std::function<void()>(std::move(fn)), delete_fn);
}

bool GtkBackend::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void GtkBackend::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const AppHandle& app, WindowBuilder builder) {
  if (!on_loop_thread()) return fail("windows are created on the event-loop thread");
  if (!profile_) {
    auto profile = Profile::create(app);
    if (!profile) return fail(profile.error());
    profile_ = std::move(*profile);
    // The name people know the application by (accessibility, recently used files) is
    // the one its first window bears; the program name stays the identifier that
    // launchers match windows with.
    if (!builder.entry.title.empty()) g_set_application_name(builder.entry.title.c_str());
    // Windows the engine or GTK opens (pop-ups, dialogs) show the application's icon too.
    set_app_icon(nullptr, app.app_icon());
  }
  std::string label = builder.entry.label;
  auto window = create_shell_window(*this, *profile_, app, std::move(builder));
  if (!window) return fail(window.error());
  windows_[label] = *window;
  return std::static_pointer_cast<Window>(*window);
}

bool GtkBackend::has_theme_icon(std::string_view name) const {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return false;  // no display: nothing draws a theme icon
  return gtk_icon_theme_has_icon(gtk_icon_theme_get_for_screen(screen), std::string(name).c_str());
}

void set_app_icon(GtkWindow* window, const AppIcon& icon) {
  if (!icon.name.empty()) {
    if (window)
      gtk_window_set_icon_name(window, icon.name.c_str());
    else
      gtk_window_set_default_icon_name(icon.name.c_str());
    return;
  }
  GList* list = nullptr;
  for (const Image& p : icon.pictures)  // compiled-in pixels: nothing to free
    list = g_list_append(list, gdk_pixbuf_new_from_data(p.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(p.width),
                                                        static_cast<int>(p.height), static_cast<int>(p.width * 4),
                                                        nullptr, nullptr));
  if (!list) return;
  if (window)
    gtk_window_set_icon_list(window, list);
  else
    gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

Result<std::shared_ptr<TrayIcon>> GtkBackend::create_tray(const AppHandle& app, TrayBuilder builder) {
  return shell::gtk::create_tray(app, std::move(builder));
}

void GtkBackend::window_gone(const AppHandle& app, const std::string& label) {
  windows_.erase(label);
  if (app.valid()) window_destroyed(app, label);
}

Result<std::shared_ptr<Backend>> make_backend(const std::string& program_id) {
  // The program name before GTK starts (it names the Wayland app id and the X window's
  // instance); the class after, as GTK's start sets it to the capitalized name.
  if (!program_id.empty()) g_set_prgname(program_id.c_str());
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("failed to initialize GTK: cannot open display ") + (display ? display : "(DISPLAY unset)"));
  }
  if (!program_id.empty()) gdk_set_program_class(program_id.c_str());
  use_desktop_proxy_settings();
  return std::make_shared<GtkBackend>();
}

}  // namespace shell::gtk
