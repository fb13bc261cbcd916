// What a browser gives a window's pages: the reload, history and print keys, a page of
// the client's own when a page cannot be loaded (with Retry, and again by itself when
// the network comes back), and a bar that shows a load is still going on.
#include <cstdio>
#include <string>

#include "backend_impl.hpp"
#include "shell/bridge.hpp"
#include "shell/load_error.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kDataKey = "lumoria-browsing";
constexpr guint kBarDelayMs = 300;  // quick loads show no bar
constexpr guint kPulseMs = 120;

struct Browsing {
  GtkWindow* window = nullptr;  // weak
  WebKitWebView* view = nullptr;  // weak
  GtkProgressBar* bar = nullptr;
  std::string failed_uri;  // the address behind the error page while it is shown
  gulong key_handler = 0, network_handler = 0;
  guint bar_source = 0;

  ~Browsing() {
    stop_bar();
    if (network_handler) g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler);
    if (view) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    if (window) {
      if (key_handler) g_signal_handler_disconnect(window, key_handler);
      g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    }
  }

  void stop_bar() {
    if (bar_source) g_source_remove(bar_source);
    bar_source = 0;
  }
};

std::string local_error_url() {
  return std::string(kLocalScheme) + "://" + std::string(kLocalHost) + std::string(kLoadErrorPath);
}

void retry_or_reload(Browsing& b) {
  if (!b.failed_uri.empty()) {
    std::string uri = b.failed_uri;
    webkit_web_view_load_uri(b.view, uri.c_str());
  } else {
    webkit_web_view_reload(b.view);
  }
}

void print(Browsing& b) {
  WebKitPrintOperation* op = webkit_print_operation_new(b.view);
  webkit_print_operation_run_dialog(op, b.window);
  g_object_unref(op);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  if (!b.view) return FALSE;
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if ((key == GDK_KEY_F5 && mods == 0) || (key == GDK_KEY_r && mods == GDK_CONTROL_MASK)) {
    retry_or_reload(b);
    return TRUE;
  }
  if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Left || key == GDK_KEY_KP_Left)) {
    if (webkit_web_view_can_go_back(b.view)) webkit_web_view_go_back(b.view);
    return TRUE;
  }
  if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Right || key == GDK_KEY_KP_Right)) {
    if (webkit_web_view_can_go_forward(b.view)) webkit_web_view_go_forward(b.view);
    return TRUE;
  }
  if (key == GDK_KEY_p && mods == GDK_CONTROL_MASK) {
    print(b);
    return TRUE;
  }
  // No zoom keys: the engine has none of its own, and none are added.
  return FALSE;
}

LoadFailure classify(const GError* error) {
  // What the engine says first where it is sure; a missing network explains the rest.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) return LoadFailure::Refused;
  if (error->domain == G_TLS_ERROR) return LoadFailure::Tls;
  if (!g_network_monitor_get_network_available(g_network_monitor_get_default())) return LoadFailure::NoNetwork;
  if (error->domain == G_RESOLVER_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND))
    return LoadFailure::NameNotFound;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return LoadFailure::TimedOut;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE))
    return LoadFailure::NoNetwork;
  return LoadFailure::Other;
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  // A load that was replaced or turned away, a download, a plugin: not a failure to show.
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR)
    return FALSE;
  if (!uri || !(g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) return FALSE;
  LoadFailure failure = classify(error);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  std::fprintf(stderr, "lumoria: %s could not be loaded (%s): %s\n", uri, error->message,
               load_failure_text(failure, host, error->message).c_str());
  b.failed_uri = uri;
  std::string page = load_error_html(failure, uri, host, error->message);
  webkit_web_view_load_html(view, page.c_str(), local_error_url().c_str());
  return TRUE;
}

gboolean on_tls_error(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
  return FALSE;  // no exception: the load fails and the error page says why
}

gboolean pulse(gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  gtk_widget_show(GTK_WIDGET(b.bar));
  gtk_progress_bar_pulse(b.bar);
  return G_SOURCE_CONTINUE;
}

gboolean start_pulse(gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  pulse(data);
  b.bar_source = g_timeout_add(kPulseMs, pulse, data);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      b.stop_bar();
      b.bar_source = g_timeout_add(kBarDelayMs, start_pulse, data);
      break;
    case WEBKIT_LOAD_COMMITTED:
      // Any page but the error page ends what it stood for.
      if (g_strcmp0(webkit_web_view_get_uri(view), local_error_url().c_str()) != 0) b.failed_uri.clear();
      break;
    case WEBKIT_LOAD_FINISHED:
      b.stop_bar();
      gtk_widget_hide(GTK_WIDGET(b.bar));
      break;
    default:
      break;
  }
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  if (available && b.view && !b.failed_uri.empty()) retry_or_reload(b);
}

}  // namespace

GtkWidget* attach_browsing(GtkWindow* window, WebKitWebView* view) {
  auto* b = new Browsing;
  b->window = window;
  b->view = view;
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&b->window));
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&b->view));

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  b->bar = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  gtk_progress_bar_set_pulse_step(b->bar, 0.08);
  gtk_widget_set_valign(GTK_WIDGET(b->bar), GTK_ALIGN_START);
  gtk_widget_set_no_show_all(GTK_WIDGET(b->bar), TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(b->bar));
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), GTK_WIDGET(b->bar), TRUE);

  // Before the window's own handling, which gives the keys to the page.
  b->key_handler = g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), b);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), b);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), b);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), b);
  b->network_handler = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                        G_CALLBACK(on_network_changed), b);
  // It goes with the overlay, which goes with the window.
  g_object_set_data_full(G_OBJECT(overlay), kDataKey, b, [](gpointer p) { delete static_cast<Browsing*>(p); });
  return overlay;
}

}  // namespace shell::gtk
