// The tray on a private session bus. The test owns a fake StatusNotifierWatcher on a
// connection of its own, like a panel would, and reads and clicks the item from there.
// Everything runs on the test thread's default GLib main context, which the helpers spin.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk/tray.hpp"
#include "shell/builder.hpp"
#include "shell/desktop_notification.hpp"
#include "lib/home.hpp"
#include "lib/tray.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"

namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Deleter that drops one reference with g_variant_unref, so a Variant owns the new reference GLib
// hands back from child reads, lookups and call replies.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Returns true as soon as done() holds and false once the timeout has passed. done() is checked
// before each iteration, so a condition that is already true returns at once without dispatching
// anything.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Iterates without blocking so the deadline is still checked on a quiet bus; when nothing was
    // dispatched it sleeps 1 ms instead of busy-looping.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Keeps dispatching for the whole of d so pending bus traffic, such as name changes, gets handled.
// The extra 1000 ms keeps spin_until from timing out before the predicate turns true, which is why
// its result can be ignored.
void spin_for(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  spin_until([&] { return std::chrono::steady_clock::now() > until; }, d + 1000ms);
}

// A method call whose answer may come from this very process: the loop keeps running
// while the reply is awaited.
shell::Result<Variant> call(GDBusConnection* conn, const std::string& dest, const char* path, const char* iface,
                            const char* method, GVariant* params) {
  // Lives on this frame and is filled in by the callback. The call's 5000 ms timeout is shorter
  // than the 10000 ms spin, so the callback, with a timeout error at worst, normally runs before
  // reply goes out of scope.
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } reply;
  // A _sync call would not iterate this thread's default context, so an item served from this
  // process could never answer. GLib consumes a floating params variant here.
  g_dbus_connection_call(
      conn, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        auto* r = static_cast<Reply*>(user);
        GError* error = nullptr;
        // On failure this returns null and sets error. On success the caller owns the reply tuple,
        // which is handed to a Variant below.
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (error) {
          r->error = error->message;
          g_error_free(error);
        }
        r->done = true;
      },
      &reply);
  spin_until([&] { return reply.done; }, 10000ms);
  // A null value with no message means the spin ended before any reply or error arrived.
  if (!reply.value) return shell::fail(reply.error.empty() ? "no reply" : reply.error);
  return Variant(reply.value);
}

// Returns null if no session bus address is found or connecting fails. A connection of its own
// gets a unique name of its own, so the tray sees its calls and name ownership as coming from
// another peer.
GDBusConnection* private_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  // AUTHENTICATION_CLIENT runs the handshake as a client, and MESSAGE_BUS_CONNECTION sends Hello
  // so the connection gets a unique name and can own well-known names.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return conn;
}

// Introspection for the watcher object. The vtable in start() serves its method calls and property
// reads; nothing is writable.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Records the items that register; owns its name until stopped.
class FakeWatcher {
 public:
  // The connection is borrowed: the fixture closes and unrefs it only after the watcher has been
  // destroyed.
  explicit FakeWatcher(GDBusConnection* conn) : conn_(conn) {}
  // Stopping on destruction releases the name and object even when a test never calls stop().
  ~FakeWatcher() { stop(); }

  // Exports the object before requesting the name, so an item reacting to the name finds
  // /StatusNotifierWatcher already there. Returns false if export fails or the name is not
  // acquired within the default 5 s. owned_ is set only by the acquired callback, so a start()
  // after stop() waits for a fresh acquisition.
  bool start() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    // Static because GDBus uses the vtable for as long as the object stays registered. The slots
    // are method call, get property, and a null set property.
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_method, &FakeWatcher::on_get_property, nullptr, {}};
    // interfaces[0] is the only interface in the XML. Registration keeps its own reference to the
    // interface info, which lets the node be unreffed right after.
    object_id_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                   this, nullptr, &error);
    g_dbus_node_info_unref(node);
    g_clear_error(&error);
    if (!object_id_) return false;
    // With flags NONE and no name-lost handler, a name already held elsewhere leaves the request
    // queued. owned_ then stays false and start() times out.
    owner_id_ = g_bus_own_name_on_connection(
        conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer user) { static_cast<FakeWatcher*>(user)->owned_ = true; },
        nullptr, this, nullptr);
    return spin_until([&] { return owned_; });
  }

  // Ids go back to zero, so the destructor's call after an explicit stop() skips both releases.
  // The flush pushes ReleaseName and the unregistration out before returning, so the next start()
  // or check sees the bus already changed.
  void stop() {
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(conn_, object_id_);
    owner_id_ = object_id_ = 0;
    owned_ = false;
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  // Filled in arrival order by RegisterStatusNotifierItem. stop() keeps it, so registrations after
  // a restart are appended.
  Strings items;    // as registered: a bus name, or an object path of the sender
  // Same index as items. Needed as the destination when an item registers by path, since a path
  // alone does not say which connection serves it.
  Strings senders;  // unique names

 private:
  // Every method, RegisterStatusNotifierHost included, gets an empty reply. A register-item call
  // also records its argument and sender and broadcasts StatusNotifierItemRegistered, using a null
  // destination.
  static void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakeWatcher*>(user);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the string from params; it is copied into items while params is still alive.
      g_variant_get(params, "(&s)", &service);
      self->items.emplace_back(service);
      self->senders.emplace_back(sender);
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    }
    // A null value gives the empty reply "()", matching both methods having no out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Every other property name, which here means ProtocolVersion, reads as int32 0. The host is
  // always reported as registered. GDBus sinks the floating values returned.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer user) {
    auto* self = static_cast<FakeWatcher*>(user);
    std::string_view p(name);
    if (p == "RegisteredStatusNotifierItems") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& s : self->items) g_variant_builder_add(&b, "s", s.c_str());
      return g_variant_builder_end(&b);
    }
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }

  GDBusConnection* conn_;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  bool owned_ = false;
};

// The fake backend with a real tray: everything else is recorded as usual.
class TrayBackend final : public shell::Backend {
 public:
  // Every override except create_tray forwards here. Window requests, opened URLs and
  // notifications are therefore recorded by this fake, and the tests read them from it.
  std::shared_ptr<shell::fake::FakeBackend> fake = std::make_shared<shell::fake::FakeBackend>();
  // Quit codes in call order, kept here as well as forwarded, so a test can see the Quit menu item
  // reached the backend.
  std::vector<int> quits;

  shell::Result<int> run(const shell::AppHandle& app, std::function<void()> ready) override {
    return fake->run(app, std::move(ready));
  }
  void post(std::function<void()> fn) override { fake->post(std::move(fn)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    fake->post_after(delay, std::move(fn));
  }
  bool on_loop_thread() const override { return fake->on_loop_thread(); }
  void quit(int code) override {
    quits.push_back(code);
    fake->quit(code);
  }
  shell::Result<std::shared_ptr<shell::Window>> create_window(const shell::AppHandle& app,
                                                             shell::WindowBuilder builder) override {
    return fake->create_window(app, std::move(builder));
  }
  // The one real part: a GTK tray that goes onto the session bus, where the tests observe it from
  // the host connection.
  shell::Result<std::shared_ptr<shell::TrayIcon>> create_tray(const shell::AppHandle& app,
                                                             shell::TrayBuilder builder) override {
    return shell::gtk::create_tray(app, std::move(builder));
  }
  bool has_theme_icon(std::string_view name) const override { return fake->has_theme_icon(name); }
  shell::Result<std::optional<shell::FilePick>> pick_file(const shell::FileDialogOptions& o) override {
    return fake->pick_file(o);
  }
  shell::Result<std::uint32_t> notify(const shell::Notification& n) override { return fake->notify(n); }
  shell::Status close_notification(std::uint32_t id) override { return fake->close_notification(id); }
  void show_message(shell::MessageDialog d, std::function<void(bool)> answer) override {
    fake->show_message(std::move(d), std::move(answer));
  }
  void ask_permission(shell::SitePermissionRequest r, std::function<void(std::optional<bool>)> answer) override {
    fake->ask_permission(std::move(r), std::move(answer));
  }
  std::filesystem::path profile_file(const shell::AppHandle& app, std::string_view name) override {
    return fake->profile_file(app, name);
  }
  shell::Status open_url(std::string_view url) override { return fake->open_url(url); }
};

// Fills a context by create_context from the real asset table. The tray then works with the icon
// pictures that app.context() later exposes to the tests.
shell::AppContext real_context() {
  shell::AppContext ctx;
  lumoria::create_context(ctx, lumoria::settings::asset_table());
  return ctx;
}

// enabled and visible stay empty when GetLayout leaves the property out, so a test can tell
// "absent" from "false".
struct LayoutItem {
  int id;
  std::string label;
  std::optional<bool> enabled, visible;
};

// GetLayout's children of the root, in order.
shell::Result<std::vector<LayoutItem>> menu_layout(GDBusConnection* conn, const std::string& service,
                                                   const char* path = "/MenuBar") {
  // Parent 0 is the root, depth -1 means all levels, and an empty name list asks for every
  // property. The reply is (revision, (id, props, children)), where each child is a variant
  // wrapping an (ia{sv}av) node.
  auto reply = call(conn, service, path, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return shell::fail(reply.error());
  if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(u(ia{sv}av))")))
    return shell::fail(std::string("layout of type ") + g_variant_get_type_string(reply->get()));
  // Child 0 is the revision, unused here. The root node's third field holds the top-level items.
  Variant root(g_variant_get_child_value(reply->get(), 1));
  Variant children(g_variant_get_child_value(root.get(), 2));
  std::vector<LayoutItem> items;
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    Variant boxed(g_variant_get_child_value(children.get(), i));
    Variant child(g_variant_get_variant(boxed.get()));
    LayoutItem item{};
    Variant props;
    GVariant* p = nullptr;
    // A null target for @av skips the grandchildren, so only the root's direct children are
    // listed. @a{sv} yields a new reference that props takes over on the next line.
    g_variant_get(child.get(), "(i@a{sv}@av)", &item.id, &p, nullptr);
    props.reset(p);
    // A typed lookup returns null when the key is missing or holds another type, so a mistyped
    // label stays empty instead of aborting.
    if (Variant v{g_variant_lookup_value(props.get(), "label", G_VARIANT_TYPE_STRING)})
      item.label = g_variant_get_string(v.get(), nullptr);
    if (Variant v{g_variant_lookup_value(props.get(), "enabled", G_VARIANT_TYPE_BOOLEAN)})
      item.enabled = g_variant_get_boolean(v.get());
    if (Variant v{g_variant_lookup_value(props.get(), "visible", G_VARIANT_TYPE_BOOLEAN)})
      item.visible = g_variant_get_boolean(v.get());
    items.push_back(item);
  }
  return items;
}

// Sends "clicked" with int32 0 as data and timestamp 0. Success only means the Event call was
// answered, so tests spin afterwards for the handler's effects.
shell::Status click(GDBusConnection* conn, const std::string& service, int id, const char* path = "/MenuBar") {
  auto reply = call(conn, service, path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (!reply) return shell::fail(reply.error());
  return {};
}

// Any failed call counts as not owned.
bool name_has_owner(GDBusConnection* conn, const std::string& name) {
  auto reply = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply->get(), "(b)", &owned);
  return owned;
}

// Names starting with this prefix are matched with rfind(prefix, 0) == 0, a starts-with test. Only
// the prefix is checked, never the suffix.
std::string item_name_prefix() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"; }

// Each test gets a fresh application on TrayBackend and a window labelled "main". The watcher is
// created but not started, so each test chooses whether the item finds a host when it starts.
class DbusTray : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the variable's presence is checked. Without it the test would reach the user's own
    // session bus and its panel.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    host = private_connection();
    ASSERT_NE(host, nullptr);
    watcher = std::make_unique<FakeWatcher>(host);
    auto built = shell::Builder().build(real_context(), backend);
    ASSERT_TRUE(built) << built.error();
    app = *built;
    backend->fake->adopt_current_thread();
    shell::WindowBuilder wb;
    wb.entry.label = "main";
    ASSERT_TRUE(app.build_window(std::move(wb)));
    // The fake's record of that window, where tray clicks are observed through requests().
    window = backend->fake->window("main");
  }

  // The application goes first so the tray leaves the bus while the watcher and host connection
  // still exist. The 50 ms spin lets those departures be dispatched before the host connection is
  // closed.
  void TearDown() override {
    app = {};  // the application takes its tray with it
    window.reset();
    watcher.reset();
    spin_for(50ms);
    if (host) {
      g_dbus_connection_close_sync(host, nullptr, nullptr);
      g_object_unref(host);
    }
  }

  // Builds the client's tray and waits for its registration with the watcher.
  std::string registered_tray() {
    // EXPECT, not ASSERT, because this helper returns a value. On failure it returns an empty
    // string, which the callers assert against.
    EXPECT_TRUE(lumoria::build_tray(app));
    EXPECT_TRUE(spin_until([&] { return !watcher->items.empty(); })) << "the item never registered";
    // back() is the latest registration, which is this build's when the list was empty before it.
    return watcher->items.empty() ? std::string() : watcher->items.back();
  }

  GDBusConnection* host = nullptr;
  std::unique_ptr<FakeWatcher> watcher;
  std::shared_ptr<TrayBackend> backend = std::make_shared<TrayBackend>();
  shell::AppHandle app;
  std::shared_ptr<shell::fake::FakeWindow> window;
};

TEST_F(DbusTray, TheItemRegistersAndShowsItsIdTooltipAndTheApplicationsIcon) {
  ASSERT_TRUE(watcher->start());
  std::string service = registered_tray();
  // rfind from position 0 matches only at the start, so this checks that the item registered by a
  // well-known name with this process's prefix.
  ASSERT_EQ(service.rfind(item_name_prefix(), 0), 0u) << service;
  EXPECT_EQ(watcher->items.size(), 1u);

  auto all = call(host, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all) << all.error();
  // GetAll replies (a{sv}); child 0 is the property dictionary.
  Variant props(g_variant_get_child_value(all->get(), 0));
  auto text = [&](const char* name) {
    Variant v(g_variant_lookup_value(props.get(), name, G_VARIANT_TYPE_STRING));
    return v ? std::string(g_variant_get_string(v.get(), nullptr)) : std::string("<missing>");
  };
  EXPECT_EQ(text("Id"), "lumoria-tray");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  // Empty because this fixture's fake theme lists no icons, so the item has no name to give and
  // sends pixels instead.
  EXPECT_EQ(text("IconName"), "");

  Variant tooltip(g_variant_lookup_value(props.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)")));
  ASSERT_TRUE(tooltip);
  const gchar *icon = nullptr, *title = nullptr, *body = nullptr;
  GVariant* pixmaps = nullptr;
  // The &s strings are borrowed from tooltip; @a(iiay) yields a reference that pixmaps_owned
  // releases.
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &body);
  Variant pixmaps_owned(pixmaps);
  EXPECT_STREQ(icon, "");
  EXPECT_GT(g_variant_n_children(pixmaps), 0u);
  EXPECT_STREQ(title, "Lumoria");
  EXPECT_STREQ(body, "");

  // Without a theme icon: the picture at each size it is drawn at, as ARGB32 in network
  // byte order; none is a smaller one scaled up.
  Variant pixmap(g_variant_lookup_value(props.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
  ASSERT_TRUE(pixmap);
  const auto& drawn = app.context().icon_pictures;
  // One pixmap per drawn picture, in the same order, so entry i is compared with drawn[i].
  ASSERT_EQ(g_variant_n_children(pixmap.get()), drawn.size());
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmap.get()); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmap.get(), i, "(ii@ay)", &w, &h, &bytes);
    Variant bytes_owned(bytes);
    sizes.push_back(w);
    EXPECT_EQ(w, h);
    ASSERT_EQ(w, int(drawn[i].width));
    gsize n = 0;
    // Element size 1 for a byte array, so n is the byte count: a 16×16 icon must give 16×16×4 =
    // 1024.
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    ASSERT_EQ(n, gsize(w) * gsize(h) * 4) << w;
    int opaque = 0, wrong = 0;
    // Drawn pixels are R, G, B, A and sent ones A, R, G, B. An opaque red pixel 255,0,0,255 must
    // therefore arrive as 255,255,0,0, with out[0] equal to in[3].
    for (int p = 0; p < w * h; ++p) {
      const guint8* in = drawn[i].rgba + p * 4;
      const guint8* out = argb + p * 4;
      // Counting opaque pixels catches an all-transparent picture, which the byte comparison alone
      // would accept if the drawing were empty too.
      if (out[0] == 255) ++opaque;
      if (out[0] != in[3] || out[1] != in[0] || out[2] != in[1] || out[3] != in[2]) ++wrong;
    }
    EXPECT_GT(opaque, 0) << "an invisible " << w << " pixel icon";
    EXPECT_EQ(wrong, 0) << "pixels of the " << w << " pixel icon are not the drawn ones as A, R, G, B";
  }
  // The widths in ascending order, one for each size the picture is drawn at.
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 128, 256}));
  Variant is_menu(g_variant_lookup_value(props.get(), "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN));
  ASSERT_TRUE(is_menu);
  EXPECT_TRUE(g_variant_get_boolean(is_menu.get()));
  Variant menu(g_variant_lookup_value(props.get(), "Menu", G_VARIANT_TYPE_OBJECT_PATH));
  ASSERT_TRUE(menu);
  EXPECT_STREQ(g_variant_get_string(menu.get(), nullptr), "/MenuBar");
  // WindowId 0: the item names no window.
  Variant window_id(g_variant_lookup_value(props.get(), "WindowId", G_VARIANT_TYPE_INT32));
  ASSERT_TRUE(window_id);
  EXPECT_EQ(g_variant_get_int32(window_id.get()), 0);

  // Clicks on the icon itself are the host's business: they answer and change nothing.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"})
    EXPECT_TRUE(call(host, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                     g_variant_new("(ii)", 10, 10)))
        << method;
  // Scroll with delta 1 must also be answered without error.
  EXPECT_TRUE(call(host, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                   g_variant_new("(is)", 1, "vertical")));
  // None of the four calls sent anything to the main window.
  EXPECT_TRUE(window->requests().empty());
}

// Where the theme has the application's icon, the item names it and sends no pixels: the
// panel draws the theme's icon at its own size.
class DbusTrayInstalledIcon : public DbusTray {
 protected:
  // The theme icon must be set before the base SetUp builds the application, so the tray sees it
  // as installed when created.
  void SetUp() override {
    backend->fake->theme_icons = {"com.lumoria.desktop"};
    DbusTray::SetUp();
  }
};

// The item gives the theme name both as IconName and in the tooltip, with an empty pixmap array
// rather than a missing property.
TEST_F(DbusTrayInstalledIcon, TheItemNamesTheThemeIconAndSendsNoPixels) {
  ASSERT_TRUE(watcher->start());
  std::string service = registered_tray();
  ASSERT_FALSE(service.empty());
  auto all = call(host, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all) << all.error();
  Variant props(g_variant_get_child_value(all->get(), 0));
  Variant name(g_variant_lookup_value(props.get(), "IconName", G_VARIANT_TYPE_STRING));
  ASSERT_TRUE(name);
  EXPECT_STREQ(g_variant_get_string(name.get(), nullptr), "com.lumoria.desktop");
  Variant pixmap(g_variant_lookup_value(props.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
  ASSERT_TRUE(pixmap);
  EXPECT_EQ(g_variant_n_children(pixmap.get()), 0u);
  Variant tooltip(g_variant_lookup_value(props.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)")));
  ASSERT_TRUE(tooltip);
  const gchar* icon = nullptr;
  // Null targets skip the remaining fields; only the icon name is borrowed.
  g_variant_get(tooltip.get(), "(&sa(iiay)ss)", &icon, nullptr, nullptr, nullptr);
  EXPECT_STREQ(icon, "com.lumoria.desktop");
}

TEST_F(DbusTray, TheMenuListsTheFourItemsAndEachClickReachesTheHandler) {
  ASSERT_TRUE(watcher->start());
  std::string service = registered_tray();
  ASSERT_FALSE(service.empty());

  auto layout = menu_layout(host, service);
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->size(), 4u);
  const char* labels[] = {"Open Lumoria", "Reset microphone/notification permissions", "Support", "Quit Lumoria"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*layout)[i].label, labels[i]);
    // dbusmenu leaves out properties at their default (true): absent means enabled.
    EXPECT_NE((*layout)[i].enabled, std::optional<bool>(false)) << labels[i];
    EXPECT_NE((*layout)[i].visible, std::optional<bool>(false)) << labels[i];
  }
  // Ids are whatever the tray assigned, read from the layout so the test does not depend on their
  // numbering.
  const int open = (*layout)[0].id, reset = (*layout)[1].id, support = (*layout)[2].id, quit = (*layout)[3].id;
  // The request the fake window records when the home script runs; Open and Reset both send it.
  const std::string home = "eval:" + lumoria::home_script();

  ASSERT_TRUE(click(host, service, open));
  // Waits for the expected count, then compares the whole list, so extra or reordered requests
  // still fail.
  EXPECT_TRUE(spin_until([&] { return window->requests().size() >= 2; }));
  EXPECT_EQ(window->requests(), (Strings{home, "focus"}));

  window->clear_requests();
  ASSERT_TRUE(click(host, service, reset));
  EXPECT_TRUE(spin_until([&] { return window->requests().size() >= 3; }));
  // Reset clears first, then loads home and focuses.
  EXPECT_EQ(window->requests(), (Strings{"clear", home, "focus"}));

  window->clear_requests();
  // With clear made to fail with "busy", the reset still goes on to home and focus; the failed
  // clear does not appear in the recorded list.
  window->fail_on("clear", "busy");
  ASSERT_TRUE(click(host, service, reset));
  EXPECT_TRUE(spin_until([&] { return window->requests().size() >= 2; }));
  EXPECT_EQ(window->requests(), (Strings{home, "focus"}));

  window->clear_requests();
  ASSERT_TRUE(click(host, service, support));
  // Support opens exactly the settings' support URL and leaves the window alone.
  EXPECT_TRUE(spin_until([&] { return !backend->fake->opened_urls().empty(); }));
  EXPECT_EQ(backend->fake->opened_urls(), Strings{std::string(lumoria::settings::support_url())});
  EXPECT_TRUE(window->requests().empty());

  // Quit reaches the backend with code 0 and sends nothing to the window.
  ASSERT_TRUE(click(host, service, quit));
  EXPECT_TRUE(spin_until([&] { return !backend->quits.empty(); }));
  EXPECT_EQ(backend->quits, std::vector<int>{0});
  EXPECT_TRUE(window->requests().empty());
}

// Items of any other menu of the application land in the tray's handler too; an id that
// is none of the four brings the window up. A second tray of the process has its own
// paths and registers by path.
TEST_F(DbusTray, AnotherMenusItemsShowAndFocusAndDisabledItemsSayNo) {
  ASSERT_TRUE(watcher->start());
  std::string first = registered_tray();
  shell::TrayBuilder other;
  other.id = "other-tray";
  other.tooltip = "Other";
  // The third entry's false field is what the layout reports as disabled.
  other.menu = shell::Menu{{{"Open", "Open", true, std::nullopt},
                            {"open ", "open with a blank", true, std::nullopt},
                            {"later", "Later", false, std::nullopt}}};
  // Made directly, not by build_tray. The watcher's second entry is a path, so calls must use the
  // recorded sender as destination.
  auto tray = shell::gtk::create_tray(app, std::move(other));
  ASSERT_TRUE(tray) << tray.error();
  // Exactly two entries: the first tray's name and this one's path.
  ASSERT_TRUE(spin_until([&] { return watcher->items.size() == 2; }));
  const std::string path = watcher->items.back();
  const std::string sender = watcher->senders.back();
  ASSERT_EQ(path.rfind("/StatusNotifierItem/", 0), 0u) << path;

  // Properties.Get replies (v); the value is unwrapped twice to reach the object path.
  auto menu = call(host, sender, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_TRUE(menu) << menu.error();
  Variant boxed(g_variant_get_child_value(menu->get(), 0));
  Variant menu_path(g_variant_get_variant(boxed.get()));
  std::string other_menu = g_variant_get_string(menu_path.get(), nullptr);
  EXPECT_NE(other_menu, "/MenuBar");
  auto id = call(host, sender, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"));
  ASSERT_TRUE(id);
  gchar* printed = g_variant_print(id->get(), FALSE);
  // Printing the whole reply checks both the string and that it comes as a single boxed value.
  EXPECT_STREQ(printed, "(<'other-tray'>,)");
  g_free(printed);

  auto layout = menu_layout(host, sender, other_menu.c_str());
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->size(), 3u);
  EXPECT_EQ((*layout)[2].label, "Later");
  EXPECT_EQ((*layout)[2].enabled, std::optional<bool>(false));
  // Only the two enabled entries are clicked; each brings the window up with show, then focus.
  for (int i : {0, 1}) {
    window->clear_requests();
    ASSERT_TRUE(click(host, sender, (*layout)[i].id, other_menu.c_str()));
    EXPECT_TRUE(spin_until([&] { return window->requests().size() >= 2; }));
    EXPECT_EQ(window->requests(), (Strings{"show", "focus"})) << (*layout)[i].label;
  }
  // The client's own menu is still where it was.
  auto own = menu_layout(host, first);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->size(), 4u);
}

TEST_F(DbusTray, WithoutAWatcherTheTrayStillStartsAndRegistersWhenOneAppears) {
  ASSERT_TRUE(lumoria::build_tray(app));
  // Gives the tray time to take its name and find no watcher before the bus is inspected.
  spin_for(200ms);
  // The item is on the bus, waiting for a host.
  auto names = call(host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                    nullptr);
  ASSERT_TRUE(names);
  std::string item;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  // ListNames replies (as). The loop keeps the last name that carries this process's prefix.
  g_variant_get(names->get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name))
    if (std::string_view(name).rfind(item_name_prefix(), 0) == 0) item = name;
  g_variant_iter_free(iter);
  ASSERT_FALSE(item.empty());

  ASSERT_TRUE(watcher->start());
  // Once the watcher's name appears, the item registers on its own, under the name it already
  // held.
  ASSERT_TRUE(spin_until([&] { return watcher->items.size() == 1; }));
  EXPECT_EQ(watcher->items[0], item);

  // A watcher that restarts hears from the item again.
  watcher->stop();
  // Lets the item see the name vanish before the watcher comes back.
  spin_for(100ms);
  ASSERT_TRUE(watcher->start());
  // stop() keeps items, so the re-registration lands at index 1.
  ASSERT_TRUE(spin_until([&] { return watcher->items.size() == 2; }));
  EXPECT_EQ(watcher->items[1], item);

  // The item leaves the bus with the application.
  app = {};
  window.reset();
  spin_for(100ms);
  // After the application is gone, the item's name has no owner.
  EXPECT_FALSE(name_has_owner(host, item));
}

// GTK's XEmbed icon is a toplevel GtkTrayIcon window; it stands in while no watcher is
// on the bus and gives way when one appears.
int visible_xembed_icons() {
  // Counts toplevels whose type name is GtkTrayIcon and that are currently visible.
  int n = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (std::string_view(G_OBJECT_TYPE_NAME(w->data)) == "GtkTrayIcon" && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      ++n;
  // Frees only the list; the windows in it are not released.
  g_list_free(windows);
  return n;
}

TEST_F(DbusTray, XEmbedStandsInWithoutAWatcher) {
  // Without a display gtk_init_check fails, and the test is skipped instead of failing.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display";
  ASSERT_TRUE(lumoria::build_tray(app));
  // With no watcher on the bus, exactly one XEmbed icon shows.
  EXPECT_TRUE(spin_until([] { return visible_xembed_icons() == 1; }));

  ASSERT_TRUE(watcher->start());
  ASSERT_TRUE(spin_until([&] { return watcher->items.size() == 1; }));
  // After the item registers with the new watcher, the XEmbed icon is hidden.
  EXPECT_TRUE(spin_until([] { return visible_xembed_icons() == 0; }));

  watcher->stop();
  // When the watcher leaves, the XEmbed icon shows again.
  EXPECT_TRUE(spin_until([] { return visible_xembed_icons() == 1; }));
}

}  // namespace
