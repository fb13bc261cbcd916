// The GTK backend's event loop, posting, windows and events.
#include "backend_impl.hpp"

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
  return exit_code_.load();
}

void GtkBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Posted{std::move(fn), std::nullopt});
  schedule_drain();
}

void GtkBackend::run_in_order(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!on_loop_thread() || !queue_.empty()) {
      queue_.push_back(Posted{std::move(fn), std::nullopt});
      schedule_drain();
      return;
    }
  }
  fn();
}

void GtkBackend::schedule_drain() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // One source drains the whole queue, so posted work runs in the order it was posted;
  // it always runs later, also when posted from the loop thread itself.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GtkBackend::drain, this, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

namespace {
// Events that come faster than a page takes them (a download sends one per chunk, some
// thousands a second) are gathered this long and reach the page as one script. Work
// posted meanwhile drains at once, the events before it first: the order stays.
constexpr guint kEventWaitMs = 5;
}  // namespace

void GtkBackend::schedule_event_drain() {
  if (drain_scheduled_ || wait_scheduled_) return;
  wait_scheduled_ = true;
  GSource* source = g_timeout_source_new(kEventWaitMs);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GtkBackend::drain_after_wait, this, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

gboolean GtkBackend::drain(gpointer data) {
  static_cast<GtkBackend*>(data)->drain_queue(&GtkBackend::drain_scheduled_);
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::drain_after_wait(gpointer data) {
  static_cast<GtkBackend*>(data)->drain_queue(&GtkBackend::wait_scheduled_);
  return G_SOURCE_REMOVE;
}

void GtkBackend::drain_queue(bool GtkBackend::*scheduled) {
  std::deque<Posted> batch;
  {
    std::lock_guard lock(mutex_);
    this->*scheduled = false;
    batch.swap(queue_);
  }
  // Events go out before the work posted after them, and after the work posted before.
  std::vector<PageEvent> events;
  for (auto& item : batch) {
    if (item.event) {
      events.push_back(std::move(*item.event));
      continue;
    }
    deliver_events(events);
    if (item.fn) item.fn();
  }
  deliver_events(events);
}

void GtkBackend::deliver_events(std::vector<PageEvent>& events) {
  if (events.empty()) return;
  // Per window, in order; a window's run is cut into scripts of bounded count and size.
  constexpr std::size_t kMaxPerScript = 256;
  constexpr std::size_t kMaxScriptPayload = std::size_t{1} << 20;  // an event above it goes alone
  std::vector<bool> done(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (done[i]) continue;
    const std::string label = events[i].window_label;
    std::vector<PageEvent> run;
    for (std::size_t j = i; j < events.size(); ++j) {
      if (done[j] || events[j].window_label != label) continue;
      done[j] = true;
      run.push_back(std::move(events[j]));
    }
    auto it = windows_.find(label);
    auto window = it == windows_.end() ? nullptr : it->second.lock();
    if (!window) continue;
    std::size_t first = 0, bytes = 0;
    for (std::size_t k = 0; k < run.size(); ++k) {
      bytes += run[k].event.payload.size();
      const bool last = k + 1 == run.size();
      if (last || k + 1 - first == kMaxPerScript || bytes + run[k + 1].event.payload.size() > kMaxScriptPayload) {
        window->deliver_events(std::span<const PageEvent>(run).subspan(first, k + 1 - first));
        first = k + 1;
        bytes = 0;
      }
    }
  }
  events.clear();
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
  }
  std::string label = builder.entry.label;
  auto window = create_shell_window(*this, *profile_, app, std::move(builder));
  if (!window) return fail(window.error());
  windows_[label] = *window;
  return std::static_pointer_cast<Window>(*window);
}

Result<std::shared_ptr<TrayIcon>> GtkBackend::create_tray(const AppHandle& app, TrayBuilder builder) {
  return shell::gtk::create_tray(app, std::move(builder));
}

void GtkBackend::emit_to_page(const std::string& window_label, std::uint64_t handler_id, const Event& event) {
  PageEvent e{window_label, handler_id, event};
  const bool loop = on_loop_thread();
  {
    std::lock_guard lock(mutex_);
    if (!loop || !queue_.empty()) {
      queue_.push_back(Posted{nullptr, std::move(e)});
      if (loop) {
        schedule_drain();
      } else {
        schedule_event_drain();
      }
      return;
    }
  }
  // Nothing is on its way before it: the page has it now.
  std::vector<PageEvent> one{std::move(e)};
  deliver_events(one);
}

void GtkBackend::window_gone(const AppHandle& app, const std::string& label) {
  windows_.erase(label);
  if (app.valid()) window_destroyed(app, label);
  // Closing the last shell window ends the application.
  if (windows_.empty()) quit(0);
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
