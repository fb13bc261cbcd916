// The real client's tray on a StatusNotifierItem host: the test owns the watcher on the
// session's bus, reads the item and its menu, and quits the client from the menu.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"

namespace {

using namespace std::chrono_literals;

// Only the first interface of this description is registered, at /StatusNotifierWatcher.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// A watcher served by a GLib loop of its own thread; the test thread makes blocking
// calls on the same connection.
class Watcher {
 public:
  // Without a session bus conn_ stays null, no thread starts, and wait_owned then times out and
  // returns false.
  Watcher() {
    GError* error = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!conn_) return;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Pushing context_ as the thread's default makes the object's calls and the name callback run
    // on this loop, not on the test thread.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // Static, since the registration keeps this pointer for as long as the object stays
      // registered.
      static const GDBusInterfaceVTable vtable = {&Watcher::on_method, &Watcher::on_get_property, nullptr, {}};
      object_id_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                     this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // Only the acquired callback is given; it sets owned_ under the mutex that wait reads it
      // with.
      owner_id_ = g_bus_own_name_on_connection(
          conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer user) {
            auto* self = static_cast<Watcher*>(user);
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
          },
          nullptr, this, nullptr);
      g_main_loop_run(loop_);
      // Runs after the loop quits, on the same thread, so the name is dropped and the object
      // removed before the destructor frees anything.
      g_bus_unown_name(owner_id_);
      g_dbus_connection_unregister_object(conn_, object_id_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~Watcher() {
    if (!conn_) return;
    // Quitting through g_main_context_invoke runs on the loop's own thread; the join must come
    // before the unrefs, or the thread would use freed objects.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(conn_);
  }

  bool wait_owned() { return wait([&] { return owned_; }, 10s); }
  std::optional<std::string> wait_item(std::chrono::milliseconds timeout) {
    // Only the first registered item is returned; later registrations are ignored.
    if (!wait([&] { return !items_.empty(); }, timeout)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return items_.front();
  }

  // Blocks up to 10000 ms; on any error it returns null, as the error is discarded, and the caller
  // owns a returned variant.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* params) {
    return g_dbus_connection_call_sync(conn_, dest.c_str(), path, iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }

 private:
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Every method gets an empty reply; only RegisterStatusNotifierItem is recorded, and its
  // borrowed "&s" string is copied into items_ before params is released.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<Watcher*>(user);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      self->items_.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Reports no items, a host as registered, and 0 for any other property, ProtocolVersion
  // included.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer) {
    std::string_view p(name);
    if (p == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }

  GDBusConnection* conn_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint object_id_ = 0, owner_id_ = 0;
  std::mutex mutex_;
  bool owned_ = false;
  std::vector<std::string> items_;
};

TEST(TrayClient, RegistersWithTheHostAndQuitsWithCodeZeroFromItsMenu) {
  Watcher watcher;
  // The name is owned before the client starts, so its registration reaches this watcher.
  ASSERT_TRUE(watcher.wait_owned());
  gui::TestServer server;
  gui::Child client(GUI_CLIENT_EXE, {}, gui::test_name());

  auto item = watcher.wait_item(30s);
  ASSERT_TRUE(item) << client.log();

  // Properties.Get answers "(v)", whose content is unwrapped below.
  GVariant* tooltip = watcher.call(*item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_NE(tooltip, nullptr);
  {
    // (icon name, the application's icon as pixmaps, title, description)
    GVariant* boxed = nullptr;
    g_variant_get(tooltip, "(v)", &boxed);
    const gchar *icon = nullptr, *title = nullptr, *body = nullptr;
    GVariant* pixmaps = nullptr;
    g_variant_get(boxed, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &body);
    EXPECT_STREQ(icon, "");
    EXPECT_GT(g_variant_n_children(pixmaps), 0u);
    EXPECT_STREQ(title, "Lumoria");
    EXPECT_STREQ(body, "");
    g_variant_unref(pixmaps);
    g_variant_unref(boxed);
  }
  g_variant_unref(tooltip);

  // GetLayout(parent 0, depth -1 for all levels, no property filter) answers (revision, (id,
  // properties, children)); child 1 is that root and its child 2 the variant-boxed items.
  GVariant* layout = watcher.call(*item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  int quit_id = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* props = nullptr;
    // Passing nullptr for "@av" skips each item's own children.
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) labels.emplace_back(label);
    // label stays null for an item without one, hence the check before comparing.
    if (label && std::string_view(label) == "Quit Lumoria") quit_id = id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Lumoria", "Reset microphone/notification permissions", "Support",
                                              "Quit Lumoria"}));
  ASSERT_GE(quit_id, 0);

  // The client may be gone before it answers the click; only its exit code counts.
  GVariant* clicked = watcher.call(*item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u));
  if (clicked) g_variant_unref(clicked);
  EXPECT_EQ(client.wait_exit(15s), 0) << client.log();
}

}  // namespace
