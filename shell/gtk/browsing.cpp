// What a browser gives a window's pages: the reload, history and print keys, the mouse's
// back and forward buttons, a page of the client's own when a page cannot be loaded, the
// proxy would not carry it or the engine's process showing it ended (with Retry, and again
// by itself when the network comes back), and a bar that shows a load is still going on.
//
// The error page stands in the failed load's history entry, as in a browser: shown from
// the engine's load-failed signal, the engine puts it in that load's place (a new entry
// for a link, the entry itself for back and forward or a replacing load), Back leaves it
// for the page before, and Retry is a reload of that entry.
#include <memory>
#include <optional>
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
  // The error page's own load: asked for, then its document in the window, then loaded.
  enum class ErrorPage { None, Asked, Committed, Shown } error_page = ErrorPage::None;
  std::string pending_detail;  // a script with the page's sentence, run once it is shown
  gulong key_handler = 0, network_handler = 0;
  guint bar_source = 0;
  GCancellable* proxy_lookup = nullptr;  // while the resolver is asked about a failed load
  std::string tunnel_refused_uri;  // a response turned away as a proxy's refusal, until its load fails
  // After the web process ended: what to name, while its address is loaded again only
  // for that load to be failed, so that the error page stands in the entry.
  std::optional<LoadFailure> stopped;
  std::string stopped_uri;

  ~Browsing() {
    cancel_proxy_lookup();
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

  void cancel_proxy_lookup() {
    if (!proxy_lookup) return;
    g_cancellable_cancel(proxy_lookup);
    g_clear_object(&proxy_lookup);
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
  // The error page's reload loads its failed address again, in the same entry. Before
  // the page is in, the window still holds the page before: the address is asked anew.
  if (b.error_page == Browsing::ErrorPage::Asked) {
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
  // No zoom keys: the configured window has its zoom keys off, and so has this one.
  return FALSE;
}

// The mouse's side buttons, as GDK numbers them (X buttons 8 and 9).
constexpr guint kBackButton = 8, kForwardButton = 9;

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  if (!b.view || (event->button != kBackButton && event->button != kForwardButton)) return FALSE;
  // A double press comes as a second press too; it takes one step each.
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  if (event->button == kBackButton && webkit_web_view_can_go_back(b.view)) webkit_web_view_go_back(b.view);
  if (event->button == kForwardButton && webkit_web_view_can_go_forward(b.view)) webkit_web_view_go_forward(b.view);
  return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer) {
  // The page saw no press of these, so it sees no release either.
  return event->button == kBackButton || event->button == kForwardButton;
}

LoadFailure classify(const GError* error) {
  // A proxy that was reached and would not go on to the host (a SOCKS proxy says so).
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PROXY_FAILED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PROXY_NOT_ALLOWED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PROXY_AUTH_FAILED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PROXY_NEED_AUTH))
    return LoadFailure::TunnelRefused;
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

// Failures that, with a proxy in between, were the proxy's: the connection the engine
// made was to the proxy, not to the host.
bool could_be_the_proxys(LoadFailure failure) {
  return failure == LoadFailure::Refused || failure == LoadFailure::NameNotFound || failure == LoadFailure::TimedOut;
}

std::string host_of(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  return host;
}

// In the load's history entry: called from load-failed, the engine puts the page where
// the failed load would have gone. Its sentence may follow (`detail_pending`).
void show_error_page(Browsing& b, LoadFailure failure, const std::string& uri, const std::string& detail,
                     bool detail_pending = false) {
  b.failed_uri = uri;
  b.error_page = Browsing::ErrorPage::Asked;
  b.pending_detail.clear();
  std::string page = load_error_html(failure, uri, host_of(uri), detail, detail_pending);
  webkit_web_view_load_alternate_html(b.view, page.c_str(), uri.c_str(), local_error_url().c_str());
}

void run_pending_detail(Browsing& b) {
  if (b.pending_detail.empty() || b.error_page != Browsing::ErrorPage::Shown) return;
  std::string script = std::move(b.pending_detail);
  b.pending_detail.clear();
  webkit_web_view_evaluate_javascript(b.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

struct ProxyQuestion {
  Browsing* browsing;  // valid while `cancellable` is not cancelled
  GCancellable* cancellable;  // a reference of its own
  LoadFailure failure;
  std::string uri, detail;
};

void on_proxy_answer(GObject* resolver, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProxyQuestion> q(static_cast<ProxyQuestion*>(data));
  gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, nullptr);
  const bool proxied = proxies && proxies[0] && g_strcmp0(proxies[0], "direct://") != 0;
  g_strfreev(proxies);
  const bool cancelled = g_cancellable_is_cancelled(q->cancellable);
  g_object_unref(q->cancellable);
  if (cancelled) return;  // another page came, or the window is gone
  Browsing& b = *q->browsing;
  g_clear_object(&b.proxy_lookup);
  if (!b.view) return;
  b.pending_detail =
      load_error_detail_script(proxied ? LoadFailure::ProxyUnreachable : q->failure, host_of(q->uri), q->detail);
  run_pending_detail(b);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  if (b.stopped && g_strcmp0(uri, b.stopped_uri.c_str()) == 0) {
    const LoadFailure stopped = *b.stopped;
    b.stopped.reset();
    // Another load took its place: that one is what the window shows.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    b.tunnel_refused_uri.clear();
    show_error_page(b, stopped, b.stopped_uri, "");
    return TRUE;
  }
  // The response turned away below as a proxy's refusal ends here, as the engine's own
  // failures do, so that its page takes the load's place.
  if (!b.tunnel_refused_uri.empty() && error && error->domain == WEBKIT_POLICY_ERROR &&
      g_strcmp0(uri, b.tunnel_refused_uri.c_str()) == 0) {
    std::string refused = std::move(b.tunnel_refused_uri);
    b.tunnel_refused_uri.clear();
    show_error_page(b, LoadFailure::TunnelRefused, refused, "");
    return TRUE;
  }
  // A load that was replaced or turned away, a download, a plugin: not a failure to show.
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR)
    return FALSE;
  if (!uri || !(g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) return FALSE;
  LoadFailure failure = classify(error);
  if (!could_be_the_proxys(failure)) {
    show_error_page(b, failure, uri, error->message);
    return TRUE;
  }
  // The engine's text does not say whose connection failed; the resolver it asked
  // (GIO's default) says whether a proxy stood between. The page cannot wait for it:
  // only here does it take the failed load's place.
  show_error_page(b, failure, uri, error->message, true);
  b.cancel_proxy_lookup();
  b.proxy_lookup = g_cancellable_new();
  auto* q = new ProxyQuestion{&b, G_CANCELLABLE(g_object_ref(b.proxy_lookup)), failure, uri, error->message};
  g_proxy_resolver_lookup_async(g_proxy_resolver_get_default(), uri, b.proxy_lookup, on_proxy_answer, q);
  return TRUE;
}

// A crashed or killed process leaves the window on its last picture; the page says so,
// in the entry it stood in, and Retry loads that entry in a new process. Shown straight
// away, the page would come as a new entry after it (a new process has no history of its
// own): the entry is loaded again in a new process, its answer turned away unshown, and
// the page shown from that load's failure, in its place. An end asked for by the client
// is left to its caller.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* current = webkit_web_view_get_uri(view);
  if (!current || !*current) return;  // nothing was shown yet: nothing to stand in for
  b.cancel_proxy_lookup();
  b.tunnel_refused_uri.clear();
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  b.stopped = memory ? LoadFailure::ProcessOutOfMemory : LoadFailure::ProcessCrashed;
  b.stopped_uri = current;
  webkit_web_view_reload(view);
}

// A proxy that turns down a tunnel answers the CONNECT; the engine then hands the page's
// request that answer's status alone, with none of its headers and no body, where any
// server reached through the tunnel would have sent headers over TLS.
bool is_refused_tunnel(WebKitURIResponse* response) {
  const char* uri = webkit_uri_response_get_uri(response);
  if (!uri || !g_str_has_prefix(uri, "https://")) return false;
  if (webkit_uri_response_get_status_code(response) < 400 || webkit_uri_response_get_content_length(response) != 0)
    return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return true;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, headers);
  const char *name, *value;
  return !soup_message_headers_iter_next(&it, &name, &value);
}

// Retry on the error page: its link names the failed address, which the engine would
// load as a new entry after the error page's.
bool is_retry_link(Browsing& b, WebKitNavigationPolicyDecision* decision) {
  if (b.error_page != Browsing::ErrorPage::Committed && b.error_page != Browsing::ErrorPage::Shown) return false;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  return request && g_strcmp0(webkit_uri_request_get_uri(request), b.failed_uri.c_str()) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& b = *static_cast<Browsing*>(data);
  if (!b.view) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!is_retry_link(b, WEBKIT_NAVIGATION_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    retry_or_reload(b);  // the same entry, loaded again
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  // The entry's own address again (one that redirects elsewhere is simply shown).
  if (b.stopped && g_strcmp0(webkit_uri_response_get_uri(response), b.stopped_uri.c_str()) == 0) {
    webkit_policy_decision_ignore(decision);  // its load fails, and that shows the error page
    return TRUE;
  }
  if (!is_refused_tunnel(response)) return FALSE;
  // Not a page to show (the engine would leave the window as it was, and F5 with it):
  // the load fails, and its failure shows the error page.
  b.tunnel_refused_uri = webkit_uri_response_get_uri(response);
  webkit_policy_decision_ignore(decision);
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
      // The error page commits under its failed address. Any other page ends what it
      // stood for, and what its sentence would be.
      if (b.error_page == Browsing::ErrorPage::Asked &&
          g_strcmp0(webkit_web_view_get_uri(view), b.failed_uri.c_str()) == 0) {
        b.error_page = Browsing::ErrorPage::Committed;
      } else {
        b.error_page = Browsing::ErrorPage::None;
        b.stopped.reset();
        b.tunnel_refused_uri.clear();
        b.failed_uri.clear();
        b.pending_detail.clear();
        b.cancel_proxy_lookup();
      }
      break;
    case WEBKIT_LOAD_FINISHED:
      b.stop_bar();
      gtk_widget_hide(GTK_WIDGET(b.bar));
      if (b.error_page == Browsing::ErrorPage::Committed) {
        b.error_page = Browsing::ErrorPage::Shown;
        run_pending_detail(b);
      }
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
  // Before the view's own handlers, which give every button to the page.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), b);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), b);
  // After the window's own decisions, which leave responses alone.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), b);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), b);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), b);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), b);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), b);
  b->network_handler = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                        G_CALLBACK(on_network_changed), b);
  // It goes with the overlay, which goes with the window.
  g_object_set_data_full(G_OBJECT(overlay), kDataKey, b, [](gpointer p) { delete static_cast<Browsing*>(p); });
  return overlay;
}

}  // namespace shell::gtk
