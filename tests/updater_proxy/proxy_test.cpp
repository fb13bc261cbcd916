// Update requests follow the desktop's proxy settings, read by the same GIO resolver the
// web view uses; the environment's proxy variables, which libcurl alone would read, do
// not decide.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "shell/gtk.hpp"
#include "shell/runtime.hpp"
#include "shell/http.hpp"
#include "support/connect_proxy.hpp"
#include "support/https_server.hpp"

namespace {

using lumoria::test::HttpsServer;

// Sets the desktop's proxy settings and lets the resolver see the change.
void desktop_proxy(const char* mode, int https_port, std::vector<const char*> ignore_hosts = {}) {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* https = g_settings_get_child(proxy, "https");
  ignore_hosts.push_back(nullptr);
  g_settings_set_strv(proxy, "ignore-hosts", ignore_hosts.data());
  g_settings_set_string(https, "host", "127.0.0.1");
  g_settings_set_int(https, "port", https_port);
  g_settings_set_string(proxy, "mode", mode);
  g_settings_sync();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(https);
  g_object_unref(proxy);
}

TEST(DesktopProxy, UpdateRequestsTakeTheProxyTheDesktopNames) {
  // The GNOME resolver serves a GNOME session; its settings stay in this process.
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()), "GProxyResolverGnome");
  shell::gtk::use_desktop_proxy_settings();
  shell::http::set_default_extra_ca(HttpsServer::ca_file());
  // A proxy variable that leads nowhere: were libcurl's own rules used, every request would fail.
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(lumoria::test::closed_port())).c_str(), 1);

  HttpsServer server;
  server.get("/manifest", [](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, "{}"); });
  lumoria::test::ConnectProxy proxy;
  shell::Runtime rt{2, 1};
  auto fetch = [&] {
    auto f = asio::co_spawn(rt.executor(), shell::http::fetch({server.url("/manifest"), {}, "t", std::nullopt}),
                            asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = f.get();
    return got ? got->second : "failed: " + got.error();
  };
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* label;
    const char* mode;
    std::vector<const char*> ignore_hosts;
    std::size_t tunnels;  // CONNECTs the proxy has seen after the request
  } cases[] = {
      {"manual", "manual", {}, 1},
      {"none: direct", "none", {}, 1},
      {"manual, this host ignored: direct", "manual", {"127.0.0.1"}, 1},
      {"manual again", "manual", {}, 2},
  };
  for (const auto& c : cases) {
    desktop_proxy(c.mode, proxy.port(), c.ignore_hosts);
    EXPECT_EQ(fetch(), "{}") << c.label;
    EXPECT_EQ(proxy.targets(), std::vector<std::string>(c.tunnels, target)) << c.label;
  }
  ::unsetenv("https_proxy");
}

}  // namespace
