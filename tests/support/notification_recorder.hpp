/*
 * Serves org.freedesktop.Notifications from a GLib main loop that runs on a thread of the
 * recorder's own. The constructor starts that thread, which opens the connection, registers the
 * object and asks for the name, and the constructor blocks until ownership is settled either way.
 * Method calls arrive on the loop thread and are stored in vectors under one mutex. Every new
 * record wakes the shared condition variable, so waits on the test thread return. Signals go out
 * on the same connection from whatever thread calls emit.
 */
#pragma once
// A desktop notification service of the test's own, for tests on a private session bus.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// org.freedesktop.Notifications on the session bus, on a connection of its own, recording
// each Notify and CloseNotification call; it can send what a server sends on a click.
class NotificationRecorder {
 public:
  // One Notify call as received; the image fields stay zero and empty unless the call carried an
  // image-data hint of the expected type.
  struct Shown {
    std::string app, summary, body, app_icon, desktop_entry;
    std::uint32_t replaces_id = 0;
    int image_width = 0;  // of the image-data hint
    std::vector<std::string> actions;
    int image_height = 0;
    std::vector<unsigned char> image_rgba;  // its rows, without padding
  };

  // `capabilities`: what GetCapabilities answers ("body-markup" makes clients escape bodies).
  explicit NotificationRecorder(std::vector<std::string> capabilities = {"body", "actions"})
      : capabilities_(std::move(capabilities)) {
    // The context is pushed as thread default on the loop thread before own(), so the name and
    // object callbacks are dispatched on that thread.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      own();
      g_main_loop_run(loop_);
      // Reached only after the destructor has quit the loop; owner_ is still 0 when own() stopped
      // before asking for the name.
      if (owner_) g_bus_unown_name(owner_);
      g_main_context_pop_thread_default(context_);
    });
    // Returns once owned_ holds true or false, or after 10 s; after a timeout owned() reports
    // false.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return owned_.has_value(); });
  }
  // Quitting and joining first means no callback is still running when the connection, loop and
  // context are released.
  ~NotificationRecorder() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (info_) g_dbus_node_info_unref(info_);
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_.value_or(false);
  }
  // Returns the earliest notification recorded, not the latest, as soon as there is any; nullopt
  // if none arrives within `timeout`.
  std::optional<Shown> wait_shown(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !shown_.empty(); })) return std::nullopt;
    return shown_.front();
  }
  // The notifications shown, once there are `count` of them (fewer after `timeout`).
  std::vector<Shown> wait_shown(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
    return shown_;
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::uint32_t> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  int capability_calls() {
    std::lock_guard lock(mutex_);
    return capability_calls_;
  }
  // What a notification server sends: ActionInvoked (us) when the user clicks
  // notification `id`.
  bool invoke_action(std::uint32_t id, const std::string& action) {
    return emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
  }
  // NotificationClosed (uu): the id and the reason (2: dismissed by the user).
  bool closed_by_user(std::uint32_t id) { return emit("NotificationClosed", g_variant_new("(uu)", id, 2u)); }
  // bus_ is read under the lock because on_bus sets it on the loop thread. A null destination
  // broadcasts the signal. The result is false when there is no connection or the emit fails.
  bool emit(const char* signal, GVariant* params) {
    GDBusConnection* bus;
    {
      std::lock_guard lock(mutex_);
      bus = bus_;
    }
    return bus && g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", signal, params, nullptr);
  }

 private:
  // Notify's inputs, in order, are app name, replaces id, icon, summary, body, actions, hints and
  // timeout, the order in which on_call unpacks them; on_bus registers only the first interface.
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface></node>)";

  void own() {
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Opens a new connection to the session bus address instead of reusing a shared one; the two
    // flags make it authenticate and register as a bus client.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    // Without a session bus, owned_ becomes false at once, so the constructor's wait ends.
    if (!bus) return set_owned(false);
    // Called directly, before the name is requested, so the object is already exported when a
    // caller can first reach it by name.
    on_bus(bus, nullptr, this);
    // on_name and on_lost settle owned_; on_lost also runs when the name cannot be had, for
    // example while another connection holds it.
    owner_ = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &NotificationRecorder::on_name, &NotificationRecorder::on_lost, this,
                                          nullptr);
  }
  // Records the outcome of ownership and wakes every waiter on the shared condition variable.
  void set_owned(bool v) {
    {
      std::lock_guard lock(mutex_);
      owned_ = v;
    }
    cv_.notify_all();
  }
  // Has the shape of a bus-acquired callback but is invoked directly from own() on the loop
  // thread.
  static void on_bus(GDBusConnection* bus, const char*, gpointer data) {
    auto* self = static_cast<NotificationRecorder*>(data);
    // Static so it outlives the registration; only method calls are handled, with no property
    // getters or setters.
    static const GDBusInterfaceVTable vtable{&NotificationRecorder::on_call, nullptr, nullptr, {}};
    {
      std::lock_guard lock(self->mutex_);
      self->bus_ = bus;
    }
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", self->info_->interfaces[0], &vtable,
                                      self, nullptr, nullptr);
  }
  static void on_name(GDBusConnection*, const char*, gpointer data) { static_cast<NotificationRecorder*>(data)->set_owned(true); }
  static void on_lost(GDBusConnection*, const char*, gpointer data) { static_cast<NotificationRecorder*>(data)->set_owned(false); }
  // Runs on the loop thread for every method call on the exported object; each branch stores what
  // it needs under mutex_ and then replies.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<NotificationRecorder*>(data);
    if (g_strcmp0(method, "CloseNotification") == 0) {
      guint id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closed_.push_back(id);
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(call, nullptr);
    } else if (g_strcmp0(method, "Notify") == 0) {
      const char *app = nullptr, *summary = nullptr, *body = nullptr, *icon = nullptr, *entry = nullptr;
      const char** actions = nullptr;
      GVariant* hints = nullptr;
      guint replaces = 0;
      // The strings and the actions are borrowed from params (& and ^a&s), so they are copied into
      // Shown. The timeout argument is skipped. hints is a new reference, released below.
      g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    nullptr);
      // In member order, the 0 is image_width and {} is the actions.
      Shown shown{app, summary, body, icon, "", replaces, 0, {}};
      for (const char** a = actions; a && *a; ++a) shown.actions.emplace_back(*a);
      // Frees only the array: ^a&s leaves its strings owned by params.
      g_free(actions);
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktop_entry = entry;
      // Yields null when the hint is absent or of another type.
      if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
        gint stride = 0;
        GVariant* data = nullptr;
        g_variant_get(image, "(iiibii@ay)", &shown.image_width, &shown.image_height, &stride, nullptr, nullptr,
                      nullptr, &data);
        gsize n = 0;
        const auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &n, 1));
        // Each row is copied as width × 4 bytes from offset y × stride, which drops the stride
        // padding. Copying stops at the first row that would run past the data. With width 2,
        // stride 12 and 30 bytes, rows 0 (bytes 0–7) and 1 (12–19) are kept, and row 2 (24–31) is
        // not. A negative width gives empty rows.
        const gsize row = gsize(std::max(shown.image_width, 0)) * 4;
        for (int y = 0; y < shown.image_height && gsize(y) * gsize(stride) + row <= n; ++y)
          shown.image_rgba.insert(shown.image_rgba.end(), bytes + gsize(y) * gsize(stride),
                                  bytes + gsize(y) * gsize(stride) + row);
        g_variant_unref(data);
        g_variant_unref(image);
      }
      g_variant_unref(hints);
      guint id;
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back(std::move(shown));
        // The id is the notification's 1-based position in shown_, so every call gets a new id
        // even when replaces_id names an earlier one.
        id = static_cast<guint>(self->shown_.size());
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      std::vector<const char*> caps;
      {
        std::lock_guard lock(self->mutex_);
        ++self->capability_calls_;
        // The c_str pointers stay valid after the lock is released because only the constructor
        // sets capabilities_; the trailing null ends the ^as array.
        for (auto& c : self->capabilities_) caps.push_back(c.c_str());
      }
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps.data()));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "recorder", "lumoria-tests", "1", "1.2"));
    } else {
      // Any other method gets an empty reply rather than an error.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // Id returned by g_bus_own_name_on_connection; 0 until the name is requested.
  guint owner_ = 0;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Empty until ownership is settled; the constructor waits on this.
  std::optional<bool> owned_;
  std::vector<Shown> shown_;
  std::vector<std::uint32_t> closed_;
  std::vector<std::string> capabilities_;
  int capability_calls_ = 0;
};

}  // namespace test_support
