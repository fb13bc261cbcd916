// The tray icon as a StatusNotifierItem: the item object on the session bus, its menu
// exported by libdbusmenu-glib, and registration with the watcher whenever one owns its
// name. Without a watcher, GTK's XEmbed status icon stands in where an X11 display is
// open; without either the tray exists but shows nothing.
#include "tray.hpp"

#include "shell/app_icon.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace shell::gtk {

namespace {

// The path hosts look for when an item registers by bus name; a second tray in the same process
// gets this path with "/serial" appended instead.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data parsed in export_item; the method and property names it declares are the ones
// on_method and on_get_property are asked about.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A process-wide counter, so the first start() gets 1 and each later tray a larger number; it
// makes bus names, and suffixed paths, distinct between trays of one process.
std::atomic<int> tray_serial{0};

// GTK's status icon is deprecated but is the one XEmbed tray client GTK 3 has.
bool xembed_possible() {
#ifdef GDK_WINDOWING_X11
  // gdk_display_get_default returns null when GTK has no display open, and then no XEmbed tray is
  // possible.
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

// One entry of IconPixmap: ARGB32 in network byte order, so per pixel A, R, G, B. Each
// picture goes at the size it was drawn at; the panel picks the nearest.
struct Pixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// Reorders each RGBA pixel to A, R, G, B: for example (10, 20, 30, 255) becomes (255, 10, 20, 30).
// The buffer holds width × height × 4 bytes, so a 0 × 0 image gives an empty pixmap.
Pixmap argb_pixmap(const Image& image) {
  const std::size_t w = image.width, h = image.height;
  Pixmap p{static_cast<int>(w), static_cast<int>(h), std::vector<std::uint8_t>(w * h * 4)};
  for (std::size_t i = 0; i < w * h; ++i) {
    const unsigned char* rgba = image.rgba + i * 4;
    std::uint8_t* out = &p.argb[i * 4];
    out[0] = rgba[3];
    out[1] = rgba[0];
    out[2] = rgba[1];
    out[3] = rgba[2];
  }
  return p;
}

// Compiled-in pixels: nothing to free.
GdkPixbuf* borrowed_pixbuf(const Image& image) {
  // The pixbuf wraps image.rgba without copying and has no destroy function, so the pixels must
  // outlive it. The rowstride is width × 4 for 8-bit RGBA.
  return gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
}

class StatusNotifierTray final : public TrayIcon {
 public:
  // There are three icon cases. A builder icon with pixels and a nonzero size becomes the only
  // picture, with no name. No builder icon gives the application's icon, with its name and
  // pictures. A builder icon that is present but empty leaves icon_ with neither a name nor
  // pictures.
  StatusNotifierTray(const AppHandle& app, TrayBuilder builder)
      : app_(app.core()), id_(std::move(builder.id)), tooltip_(builder.tooltip.value_or("")) {
    if (builder.menu) items_ = std::move(builder.menu->items);
    // An entry without a picture is an invisible slot in a real panel: without one of
    // its own the tray shows the application's icon, by name where the theme has it.
    if (builder.icon && builder.icon->rgba && builder.icon->width && builder.icon->height)
      icon_.pictures.push_back(*builder.icon);
    else if (!builder.icon)
      icon_ = app.app_icon();
    // The ARGB pixmaps are converted once here, so property reads only wrap stored bytes.
    for (const Image& picture : icon_.pictures) pixmaps_.push_back(argb_pixmap(picture));
  }

  // Cancelling first makes a probe reply still in flight take its cancelled branch, which never
  // touches this object. Removing the timer stops a scheduled re-probe from reaching freed memory.
  ~StatusNotifierTray() override {
    g_cancellable_cancel(probe_cancel_);
    g_object_unref(probe_cancel_);
    if (probe_timer_) g_source_remove(probe_timer_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (connection_ && object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    // The menu item handlers are disconnected while root_ still holds the items, before the server
    // and root are released.
    for (auto& [item, handler] : menu_handlers_) g_signal_handler_disconnect(item, handler);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    if (connection_) g_object_unref(connection_);
    if (status_icon_) g_object_unref(status_icon_);
    // build_gtk_menu sank the floating reference, so destroying the menu and dropping that
    // reference together release it.
    if (gtk_menu_) {
      gtk_widget_destroy(gtk_menu_);
      g_object_unref(gtk_menu_);
    }
  }

  const std::string& id() const override { return id_; }

  // Call this once, right after construction; create_tray does so. The steps run in a fixed order:
  // export_item may pick a suffixed menu path, which export_menu and probe_menu then use. Name
  // ownership and the watcher watch come last, because their callbacks need the probe state.
  void start() {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
      // No session bus: the older tray is the only one left.
      g_clear_error(&error);
      show_xembed(true);
      return;
    }
    // A serial is taken only once a bus connection exists.
    const int serial = ++tray_serial;
    if (!export_item(serial)) {
      show_xembed(true);
      return;
    }
    export_menu();
    probe_menu();
    // For example, the second tray of process 4242 owns org.kde.StatusNotifierItem-4242-2.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
    owner_id_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             &StatusNotifierTray::on_name_acquired, nullptr, this, nullptr);
    // The first callback tells whether a watcher is there now; later ones follow it.
    watch_id_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &StatusNotifierTray::on_watcher_appeared,
                                               &StatusNotifierTray::on_watcher_vanished, this, nullptr);
  }

 private:
  // Hosts look for an item registered by bus name at the conventional path; one
  // connection has that path once, so a further tray of the process takes a path of its
  // own and registers by path, which watchers pair with the sender's name.
  bool export_item(int serial) {
    // If registration fails with G_IO_ERROR_EXISTS, this connection already has the conventional
    // path, so it retries once at suffixed paths: with serial 2, /StatusNotifierItem/2 and
    // /MenuBar/2. Any other failure returns false, and start() falls back to XEmbed.
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!node) {
      g_clear_error(&error);
      return false;
    }
    // One static vtable serves every tray; the user data pointer passed at registration tells them
    // apart.
    static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_method, &StatusNotifierTray::on_get_property,
                                                nullptr, {}};
    GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, kItemInterface);
    object_id_ = g_dbus_connection_register_object(connection_, kItemPath, iface, &vtable, this, nullptr, &error);
    if (!object_id_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS)) {
      g_clear_error(&error);
      item_path_ = std::string(kItemPath) + "/" + std::to_string(serial);
      menu_path_ = std::string(kMenuPath) + "/" + std::to_string(serial);
      register_by_path_ = true;
      object_id_ =
          g_dbus_connection_register_object(connection_, item_path_.c_str(), iface, &vtable, this, nullptr, &error);
    }
    g_dbus_node_info_unref(node);
    if (!object_id_) {
      g_clear_error(&error);
      return false;
    }
    return true;
  }

  void export_menu() {
    // Each child's id is i + 1, so the first menu entry has id 1. item_ids_ maps the item object
    // back to the application's own menu id.
    root_ = dbusmenu_menuitem_new();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(static_cast<gint>(i + 1));
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, items_[i].text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, items_[i].enabled);
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      item_ids_[item] = items_[i].id;
      // The handler ids are kept so the destructor can disconnect them.
      menu_handlers_[item] = g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                              G_CALLBACK(&StatusNotifierTray::on_item_activated), this);
      dbusmenu_menuitem_child_append(root_, item);
      g_object_unref(item);  // the root holds it
    }
    // The server is created only after every child is appended, at menu_path_, which export_item
    // may already have suffixed.
    server_ = dbusmenu_server_new(menu_path_.c_str());
    dbusmenu_server_set_root(server_, root_);
  }

  // If the application is gone, the event is dropped. Otherwise it runs at once on the main
  // thread, or a copy of the handle and event is posted there.
  void dispatch(const std::string& id) {
    auto core = app_.lock();
    if (!core) return;
    AppHandle app(core);
    MenuEvent event{id};
    if (app.on_main_thread()) {
      app.dispatch_menu_event(event);
    } else {
      app.post_main([app, event] { app.dispatch_menu_event(event); });
    }
  }

  // The menu server puts its object on the bus asynchronously; a host that is told of
  // the item asks for the menu at once, so the item is announced only once the menu
  // answers (or, should it never, after about two seconds all the same).
  void probe_menu() {
    // This reads the menu's Version property from our own unique name at the menu path. It
    // succeeds only once the server's object is on the bus, and each attempt gives up after 1000
    // ms or when probe_cancel_ is cancelled.
    g_dbus_connection_call(connection_, g_dbus_connection_get_unique_name(connection_), menu_path_.c_str(),
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 1000, probe_cancel_, &StatusNotifierTray::on_menu_probe, this);
  }

  // A cancelled probe returns before self is used, since the tray may already be destroyed. Any
  // other failure counts as one attempt.
  static void on_menu_probe(GObject* source, GAsyncResult* result, gpointer user) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!answer && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the tray is gone
    }
    auto* self = static_cast<StatusNotifierTray*>(user);
    if (answer) g_variant_unref(answer);
    if (error) g_error_free(error);
    // The menu is ready on the first answer, or after 100 failed attempts. With the 20 ms retry
    // delay that is at least 100 × 20 ms = 2 s.
    if (answer || ++self->menu_probes_ >= 100) {
      self->menu_ready_ = true;
      self->register_with_watcher();
      return;
    }
    // The timer id is kept so the destructor can remove it. The callback clears it because
    // returning G_SOURCE_REMOVE ends the source.
    self->probe_timer_ = g_timeout_add(20, +[](gpointer u) -> gboolean {
      auto* tray = static_cast<StatusNotifierTray*>(u);
      tray->probe_timer_ = 0;
      tray->probe_menu();
      return G_SOURCE_REMOVE;
    }, self);
  }

  // Three separate callbacks, arriving in any order, set the three flags, and each calls this
  // method, so whichever arrives last performs the registration. A watcher that reappears triggers
  // registration again. A suffixed item registers by its path, otherwise by its bus name, and no
  // reply is awaited.
  void register_with_watcher() {
    if (!name_owned_ || !watcher_present_ || !menu_ready_) return;
    const std::string& service = register_by_path_ ? item_path_ : bus_name_;
    g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  // ---------------------------------------------------------------- XEmbed stand-in

  void show_xembed(bool visible) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!visible) {
      // Hiding keeps the status icon and its menu, so a later vanishing of the watcher only shows
      // them again.
      if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
      return;
    }
    // Without an X11 display nothing is shown, and the tray stays invisible.
    if (!xembed_possible()) return;
    // The icon and menu are built once; later calls only toggle visibility.
    if (!status_icon_) {
      build_gtk_menu();
      status_icon_ =
          icon_.name.empty() ? gtk_status_icon_new() : gtk_status_icon_new_from_icon_name(icon_.name.c_str());
      if (icon_.name.empty()) {
        // The picture drawn at the tray's size, or the nearest bigger one.
        set_xembed_picture(status_icon_, gtk_status_icon_get_size(status_icon_), this);
        g_signal_connect(status_icon_, "size-changed", G_CALLBACK(&StatusNotifierTray::set_xembed_picture), this);
      }
      // Both the tooltip and the title use tooltip_.
      gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
      gtk_status_icon_set_title(status_icon_, tooltip_.c_str());
      g_signal_connect(status_icon_, "activate", G_CALLBACK(&StatusNotifierTray::on_icon_activate), this);
      g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&StatusNotifierTray::on_icon_popup), this);
    }
    gtk_status_icon_set_visible(status_icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // This serves both as a direct call and as the "size-changed" handler. The size is raised to at
  // least 16, so a size of 0 before embedding asks for a 16-pixel picture. It returns FALSE when
  // icon_ has no picture.
  static gboolean set_xembed_picture(GtkStatusIcon* status_icon, gint size, gpointer user) {
    auto* self = static_cast<StatusNotifierTray*>(user);
    const Image* picture = picture_for(self->icon_, static_cast<std::uint32_t>(std::max(size, 16)));
    if (!picture) return FALSE;
    // The pixbuf borrows pixels from icon_, which lives as long as the tray.
    GdkPixbuf* pixbuf = borrowed_pixbuf(*picture);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(status_icon, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    return TRUE;
  }

  // g_object_ref_sink takes ownership of the floating menu reference. Each entry carries its
  // application menu id as object data, freed together with the entry.
  void build_gtk_menu() {
    gtk_menu_ = gtk_menu_new();
    g_object_ref_sink(gtk_menu_);
    for (const auto& item : items_) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), "shell-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&StatusNotifierTray::on_gtk_item_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu_), entry);
    }
    gtk_widget_show_all(gtk_menu_);
  }

  void pop_up() {
    if (gtk_menu_) gtk_menu_popup_at_pointer(GTK_MENU(gtk_menu_), nullptr);
  }

  // ---------------------------------------------------------------- callbacks

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    // The host opens the menu itself (ItemIsMenu); clicks and scrolls need no answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Properties are answered from fields fixed at construction. Status is always "Active", WindowId
  // is 0 and ItemIsMenu is true. Any other name fails with UNKNOWN_PROPERTY. ToolTip carries the
  // icon name, the pixmaps, tooltip_ as its title, and an empty body.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer user) {
    auto* self = static_cast<StatusNotifierTray*>(user);
    std::string_view p(name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id_.c_str());
    if (p == "Title") return g_variant_new_string(self->tooltip_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(self->icon_.name.c_str());
    if (p == "IconPixmap") return self->pixmap_variant();
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", self->icon_.name.c_str(), self->pixmap_variant(), self->tooltip_.c_str(),
                           "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(self->menu_path_.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // A new array is built on each read; with no pictures it is empty.
  GVariant* pixmap_variant() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : pixmaps_)
      g_variant_builder_add(&b, "(ii@ay)", p.width, p.height,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
    return g_variant_builder_end(&b);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer user) {
    auto* self = static_cast<StatusNotifierTray*>(user);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer user) {
    auto* self = static_cast<StatusNotifierTray*>(user);
    self->watcher_present_ = true;
    // Only one tray shows at a time, so the XEmbed icon is hidden once a watcher appears.
    self->show_xembed(false);
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer user) {
    auto* self = static_cast<StatusNotifierTray*>(user);
    self->watcher_present_ = false;
    // Re-registering waits for the next on_watcher_appeared, which calls register_with_watcher
    // again.
    self->show_xembed(true);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer user) {
    auto* self = static_cast<StatusNotifierTray*>(user);
    // An item that is not in the map is ignored.
    auto it = self->item_ids_.find(item);
    if (it != self->item_ids_.end()) self->dispatch(it->second);
  }

  static void on_gtk_item_activate(GtkMenuItem* entry, gpointer user) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "shell-menu-id"));
    if (id) static_cast<StatusNotifierTray*>(user)->dispatch(id);
  }

  // Activating the icon and asking for its popup both open the same menu at the pointer.
  static void on_icon_activate(GtkStatusIcon*, gpointer user) { static_cast<StatusNotifierTray*>(user)->pop_up(); }
  static void on_icon_popup(GtkStatusIcon*, guint, guint, gpointer user) {
    static_cast<StatusNotifierTray*>(user)->pop_up();
  }

  std::weak_ptr<AppCore> app_;  // the application keeps the tray, not the other way round
  std::string id_;
  std::string tooltip_;
  std::vector<MenuItem> items_;

  // This stays null when there is no session bus; the destructor checks it before each use.
  GDBusConnection* connection_ = nullptr;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  std::string item_path_ = kItemPath;
  std::string menu_path_ = kMenuPath;
  // This is true only when export_item had to fall back to suffixed paths.
  bool register_by_path_ = false;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool menu_ready_ = false;
  // The count of failed menu probes, compared against the limit of 100.
  int menu_probes_ = 0;
  guint probe_timer_ = 0;
  // This is created with the tray and cancelled first in its destructor.
  GCancellable* probe_cancel_ = g_cancellable_new();

  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::map<DbusmenuMenuitem*, std::string> item_ids_;
  std::map<DbusmenuMenuitem*, gulong> menu_handlers_;

  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* gtk_menu_ = nullptr;
  AppIcon icon_;
  std::vector<Pixmap> pixmaps_;
};

}  // namespace

// The tray is started only once it sits in its shared_ptr, so the this pointer that start() hands
// to callbacks stays fixed. It is returned even when it can show nothing.
Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayBuilder builder) {
  auto tray = std::make_shared<StatusNotifierTray>(app, std::move(builder));
  // A missing tray host is not an error: the client runs without an icon.
  tray->start();
  return std::static_pointer_cast<TrayIcon>(tray);
}

}  // namespace shell::gtk
