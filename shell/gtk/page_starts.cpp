// Where a download or a new window comes from, as far as WebKit says: the view, the
// shell window whose pages it belongs to, the origin of its main document, the request's
// initiator and whether a user gesture started the navigation. The rules are the
// engine's (shell/page_limits.hpp).
#include <deque>
#include <string>

#include "backend_impl.hpp"
#include "shell/page_limits.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kOwnerKey = "lumoria-page-owner";
constexpr const char* kNavigationsKey = "lumoria-navigations";
constexpr const char* kTicketKey = "lumoria-window-ticket";

// The shell window whose pages a view shows (its own view, or a window they opened).
struct PageOwner {
  std::weak_ptr<AppCore> core;
  std::string label;
  // The main document's origin as its web process said; none for a window outside the
  // shell, whose web process says nothing: its URI's origin stands for it.
  std::optional<std::string> origin;
};

// The view's last navigations and whether a gesture started each: a download names its
// request, not the navigation that led to it. A few suffice: a download follows its
// navigation at once.
struct Navigations {
  struct Entry {
    std::string uri;
    bool user_gesture;
  };
  std::deque<Entry> last;
};
constexpr std::size_t kNavigationsKept = 32;

PageOwner* owner_of(WebKitWebView* view) {
  return view ? static_cast<PageOwner*>(g_object_get_data(G_OBJECT(view), kOwnerKey)) : nullptr;
}

gboolean remember_navigation(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;
  auto* navigations = static_cast<Navigations*>(g_object_get_data(G_OBJECT(view), kNavigationsKey));
  if (!navigations) return FALSE;
  navigations->last.push_back({uri, webkit_navigation_action_is_user_gesture(action) != FALSE});
  if (navigations->last.size() > kNavigationsKept) navigations->last.pop_front();
  return FALSE;  // the view's own handlers decide
}

std::string referer_of(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return referer ? referer : "";
}

std::string uri_origin(const char* uri) {
  if (!uri) return "null";
  auto url = Url::parse(uri);
  return url ? url->origin() : "null";
}

}  // namespace

void watch_page_starts(WebKitWebView* view, std::weak_ptr<AppCore> core, std::string label, bool shell_view) {
  auto* owner = new PageOwner{std::move(core), std::move(label), std::nullopt};
  if (shell_view) owner->origin = "null";
  g_object_set_data_full(G_OBJECT(view), kOwnerKey, owner, [](gpointer p) { delete static_cast<PageOwner*>(p); });
  g_object_set_data_full(G_OBJECT(view), kNavigationsKey, new Navigations,
                         [](gpointer p) { delete static_cast<Navigations*>(p); });
  // First, so that it sees each navigation before a handler that decides it.
  g_signal_connect(view, "decide-policy", G_CALLBACK(remember_navigation), nullptr);
}

void set_page_origin(WebKitWebView* view, const std::string& origin) {
  if (PageOwner* owner = owner_of(view); owner && owner->origin) owner->origin = origin;
}

std::optional<std::pair<AppHandle, PageStart>> page_start_of(WebKitWebView* view, WebKitURIRequest* request,
                                                             std::optional<bool> user_gesture) {
  PageOwner* owner = owner_of(view);
  if (!owner) return std::nullopt;
  auto core = owner->core.lock();
  if (!core) return std::nullopt;
  PageStart start;
  start.window_label = owner->label;
  start.page_origin = owner->origin ? *owner->origin : uri_origin(webkit_web_view_get_uri(view));
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  start.initiator_origin = request_initiator_origin(uri ? uri : "", referer_of(request));
  if (!user_gesture && uri) {
    // The latest navigation to that address; none known: no gesture.
    if (auto* navigations = static_cast<Navigations*>(g_object_get_data(G_OBJECT(view), kNavigationsKey)))
      for (auto it = navigations->last.rbegin(); it != navigations->last.rend(); ++it)
        if (it->uri == uri) {
          user_gesture = it->user_gesture;
          break;
        }
  }
  start.user_gesture = user_gesture.value_or(false);
  return std::make_pair(AppHandle(core), std::move(start));
}

GtkWidget* open_page_window(WebKitWebView* opener, WebKitNavigationAction* action, Profile& profile) {
  auto found = page_start_of(opener, webkit_navigation_action_get_request(action),
                             webkit_navigation_action_is_user_gesture(action) != FALSE);
  if (!found) return nullptr;
  auto& [app, start] = *found;
  PageTicket ticket = admit_page_window(app, start);
  if (!ticket) return nullptr;  // the page's window.open answers null
  GtkWidget* view = create_popup_view(opener, profile);
  watch_page_starts(WEBKIT_WEB_VIEW(view), app.core(), start.window_label, false);
  // Its place is free once the window is closed, whoever still holds the view.
  g_object_set_data_full(G_OBJECT(view), kTicketKey, new PageTicket(std::move(ticket)),
                         [](gpointer p) { delete static_cast<PageTicket*>(p); });
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     g_object_set_data(G_OBJECT(w), kTicketKey, nullptr);
                   }),
                   nullptr);
  return view;
}

}  // namespace shell::gtk
