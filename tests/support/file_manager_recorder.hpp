/*
 * The constructor starts a thread that makes its own GLib context the thread default, connects to
 * the session bus, registers the object, asks for the name and runs the loop, while the
 * constructor waits up to 10 s for ownership to be settled. Bus callbacks run on that thread and
 * hand their results to callers through mutex_ and cv_. The destructor quits the loop and joins
 * the thread, which gives the name up first, then frees the bus, loop, context and node info.
 */
#pragma once
// A desktop file manager of the test's own (org.freedesktop.FileManager1) on the session
// bus, recording what it was asked to show.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class FileManagerRecorder {
 public:
  FileManagerRecorder() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      own();
      g_main_loop_run(loop_);
      if (owner_) g_bus_unown_name(owner_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(mutex_);
    // If neither name callback comes in 10 s, owned_ stays empty and owned() reports false.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return owned_.has_value(); });
  }
  ~FileManagerRecorder() {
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
  // The URIs of the first ShowItems call.
  std::optional<std::vector<std::string>> wait_shown(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Always the first call's URIs, however many came after.
    if (!cv_.wait_for(lock, timeout, [&] { return !shown_.empty(); })) return std::nullopt;
    return shown_.front();
  }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface></node>)";

  void own() {
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address,
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, nullptr)
                   : nullptr;
    g_free(address);
    // No session bus address or no connection: ownership is settled as false at once.
    if (!bus_) return set_owned(false);
    // Static, since the registration keeps this pointer; only method calls are handled.
    static const GDBusInterfaceVTable vtable{&FileManagerRecorder::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer self) { static_cast<FileManagerRecorder*>(self)->set_owned(true); },
        +[](GDBusConnection*, const char*, gpointer self) { static_cast<FileManagerRecorder*>(self)->set_owned(false); },
        this, nullptr);
  }
  void set_owned(bool v) {
    {
      std::lock_guard lock(mutex_);
      owned_ = v;
    }
    cv_.notify_all();
  }
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FileManagerRecorder*>(data);
    if (g_strcmp0(method, "ShowItems") == 0) {
      const char** uris = nullptr;
      // ^a&s yields a fresh array of pointers into params' own strings, so only the array is
      // freed; the second argument is not read.
      g_variant_get(params, "(^a&s&s)", &uris, nullptr);
      std::vector<std::string> list;
      for (const char** u = uris; u && *u; ++u) list.emplace_back(*u);
      g_free(uris);
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back(std::move(list));
      }
      self->cv_.notify_all();
    }
    // Every method, ShowFolders too, gets an empty reply; only ShowItems is recorded.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Empty until settled; true once the name is acquired, false when it is lost or there is no bus.
  std::optional<bool> owned_;
  std::vector<std::vector<std::string>> shown_;
};

}  // namespace test_support
