// The page's own alert, confirm and Notification in the real client: WebKit's script
// dialogs answered from the keyboard, and web notifications reaching a notification
// service of the test's own on the private session bus once the origin is allowed.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "xdotool.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kPermissionTitle = "Permission request";

std::string page(const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Service</title>"
         "<script src=\"/report.js\"></script><script>" +
         script + "</script></head><body style=\"margin:0;height:100vh;background:#dde7f0\">features</body></html>";
}

// org.freedesktop.Notifications on the session bus, recording each Notify call.
class NotificationRecorder {
 public:
  struct Shown {
    std::string app, summary, body;
  };

  NotificationRecorder() {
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
    cv_.wait_for(lock, 10s, [&] { return owned_.has_value(); });
  }
  ~NotificationRecorder() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (info_) g_dbus_node_info_unref(info_);
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_.value_or(false);
  }
  std::optional<Shown> wait_shown(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !shown_.empty(); })) return std::nullopt;
    return shown_.front();
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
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
    owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                            &NotificationRecorder::on_bus, &NotificationRecorder::on_name,
                            &NotificationRecorder::on_lost, this, nullptr);
  }
  void set_owned(bool v) {
    {
      std::lock_guard lock(mutex_);
      owned_ = v;
    }
    cv_.notify_all();
  }
  static void on_bus(GDBusConnection* bus, const char*, gpointer data) {
    auto* self = static_cast<NotificationRecorder*>(data);
    static const GDBusInterfaceVTable vtable{&NotificationRecorder::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", self->info_->interfaces[0], &vtable,
                                      self, nullptr, nullptr);
  }
  static void on_name(GDBusConnection*, const char*, gpointer data) { static_cast<NotificationRecorder*>(data)->set_owned(true); }
  static void on_lost(GDBusConnection*, const char*, gpointer data) { static_cast<NotificationRecorder*>(data)->set_owned(false); }
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<NotificationRecorder*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const char *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint id;
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back(Shown{app, summary, body});
        id = static_cast<guint>(self->shown_.size());
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const char* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "recorder", "lumoria-tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<bool> owned_;
  std::vector<Shown> shown_;
};

class CommandsWebFeatures : public ::testing::Test {
 protected:
  void start() {
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
    main = gui::wait_window(kTitle);
    ASSERT_TRUE(main) << client->log();
  }
  void TearDown() override {
    if (!client) return;
    if (!HasFailure()) {
      ASSERT_TRUE(gui::request_close(main->id));
      EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
    } else {
      gui::screenshot(gui::test_name());
    }
  }
  // Presses `keys` in `window` until the page reports `name` (a key lost on a busy
  // machine is no fault; a dialog answered once is gone, so repeats reach nothing).
  std::optional<Json> answer(const gui::WindowInfo& window, const std::string& keys, const std::string& name) {
    std::optional<Json> seen;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      xdo::key(window, keys);
      seen = server.wait_report(name, 5s);
    }
    return seen;
  }

  // Clicks the page until the client's permission dialog shows.
  std::optional<gui::WindowInfo> ask_permission() {
    std::optional<gui::WindowInfo> dialog;
    for (int attempt = 0; attempt < 4 && !dialog; ++attempt) {
      gui::click(*main, main->width / 2, main->height / 2);
      dialog = gui::wait_window(kPermissionTitle, 5s);
    }
    return dialog;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
  std::optional<gui::WindowInfo> main;
};

TEST_F(CommandsWebFeatures, AlertAndConfirmWaitForTheUsersAnswer) {
  // Each dialog is opened only once the test has seen the page report it is about to.
  server.add_page("/fr/rooms", page(R"(
    var t0 = performance.now();
    report({page: 'alerting'}).then(function () {
      alert('Bonjour');
      report({page: 'alerted', waited: performance.now() - t0});
      return report({page: 'confirming'});
    }).then(function () {
      var yes = confirm('Continuer ?');
      report({page: 'confirmed', value: yes});
      return report({page: 'confirming again'});
    }).then(function () {
      report({page: 'refused', value: confirm('Encore ?')});
    });)"));
  start();
  ASSERT_TRUE(server.wait_report("alerting")) << client->log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(server.wait_report("alerted", 0ms)) << "alert returned without an answer";
  EXPECT_EQ(gui::top_windows().size(), 1u) << "WebKit draws script dialogs inside the view";

  auto alerted = answer(*main, "Return", "alerted");
  ASSERT_TRUE(alerted) << client->log();
  EXPECT_GE((*alerted)["waited"].get<double>(), 1500.0);

  ASSERT_TRUE(server.wait_report("confirming")) << client->log();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(server.wait_report("confirmed", 0ms));
  auto confirmed = answer(*main, "Return", "confirmed");
  ASSERT_TRUE(confirmed) << client->log();
  EXPECT_EQ((*confirmed)["value"], true);

  ASSERT_TRUE(server.wait_report("confirming again")) << client->log();
  std::this_thread::sleep_for(500ms);
  auto refused = answer(*main, "Escape", "refused");
  ASSERT_TRUE(refused) << client->log();
  EXPECT_EQ((*refused)["value"], false);
}

TEST_F(CommandsWebFeatures, AnAllowedOriginsNotificationReachesTheDesktopService) {
  NotificationRecorder recorder;
  ASSERT_TRUE(recorder.owned()) << "cannot own org.freedesktop.Notifications on the test's bus";
  server.add_page("/fr/rooms", page(R"(
    // The engine asks only for a request made in a user gesture: a click on the page.
    addEventListener('load', function () { report({page: 'before', permission: Notification.permission}); });
    addEventListener('click', function () {
      Notification.requestPermission().then(function (answer) {
        report({page: 'permission', value: answer, now: Notification.permission});
        var n = new Notification('T', {body: 'B'});
        n.onshow = function () { report({page: 'shown'}); };
        n.onerror = function () { report({page: 'notification error'}); };
      });
    }, {once: true});)"));
  start();
  auto before = server.wait_report("before");
  ASSERT_TRUE(before) << client->log();
  EXPECT_EQ((*before)["permission"], "default");

  auto dialog = ask_permission();
  ASSERT_TRUE(dialog) << "no permission dialog; the page saw "
                      << server.wait_report("permission", 0ms).value_or(Json()).dump() << "\n"
                      << client->log();
  std::this_thread::sleep_for(500ms);
  auto permission = answer(*dialog, "alt+a", "permission");
  ASSERT_TRUE(permission) << client->log();
  EXPECT_EQ((*permission)["value"], "granted");
  EXPECT_EQ((*permission)["now"], "granted");
  EXPECT_TRUE(gui::wait_window_count(kPermissionTitle, 0, 5s));

  auto shown = recorder.wait_shown(15s);
  ASSERT_TRUE(shown) << "nothing reached org.freedesktop.Notifications\n" << client->log();
  EXPECT_EQ(shown->summary, "T");
  EXPECT_EQ(shown->body, "B");
  EXPECT_TRUE(server.wait_report("shown", 5s)) << "the page's notification fired no show event";
  EXPECT_FALSE(server.wait_report("notification error", 0ms));
  EXPECT_EQ(recorder.shown().size(), 1u);
}

TEST_F(CommandsWebFeatures, ABlockedOriginGetsNoNotification) {
  NotificationRecorder recorder;
  ASSERT_TRUE(recorder.owned());
  server.add_page("/fr/rooms", page(R"(
    addEventListener('load', function () { report({page: 'before'}); });
    addEventListener('click', function () {
      Notification.requestPermission().then(function (answer) {
        var n = new Notification('T', {body: 'B'});
        n.onerror = function () { report({page: 'notification error'}); };
        report({page: 'permission', value: answer});
      });
    }, {once: true});)"));
  start();
  ASSERT_TRUE(server.wait_report("before")) << client->log();
  auto dialog = ask_permission();
  ASSERT_TRUE(dialog) << client->log();
  std::this_thread::sleep_for(500ms);
  auto permission = answer(*dialog, "alt+b", "permission");
  ASSERT_TRUE(permission) << client->log();
  EXPECT_EQ((*permission)["value"], "denied");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(recorder.shown().empty());
}

}  // namespace

namespace {

// A service page sent with Cross-Origin-Opener-Policy makes the engine move the view to
// a new web process with a new page id; the page object must be there all the same.
TEST_F(CommandsWebFeatures, APageSentWithAnOpenerPolicyStillHasThePageObject) {
  server.add_page("/fr/rooms",
                  page("report({page: 'object', type: typeof window.__LUMORIA_DESKTOP__,"
                       " bridge: typeof window.__LUMORIA_BRIDGE__});"),
                  {{"Cross-Origin-Opener-Policy", "same-origin"}});
  start();
  auto seen = server.wait_report("object");
  ASSERT_TRUE(seen) << client->log();
  EXPECT_EQ((*seen)["type"], "object") << seen->dump();
}

}  // namespace
