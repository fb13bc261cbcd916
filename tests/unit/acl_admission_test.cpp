// The gate in front of every page call, over the real compiled-in table.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/call_bounds.hpp"
#include "shell/engine.hpp"
#include "shell/gate.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"
#include "page_events.hpp"
#include "lumoria/context.hpp"
#include "lumoria/permissions.hpp"
#include "lumoria/settings.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/fake.hpp"

namespace {

using shell::Json;

enum class Outcome { App, Plugin, CoreModule, NotAllowed, NotFound, NoAnswer };

// The security origin the engine gives a document at `url`: scheme://host[:port] for the
// web's schemes and the shell's own, "null" for the rest.
std::string own_origin(const std::string& url) {
  auto u = shell::Url::parse(url);
  if (!u) return "null";
  if (u->scheme() == "lumoria-shell") return "lumoria-shell://" + u->host() + (u->port() ? ":" + std::to_string(*u->port()) : "");
  return u->origin();
}

struct Log {
  std::mutex mutex;
  std::vector<std::string> app, plugin;
  std::vector<std::vector<const shell::CommandGrant*>> grants;
};

constexpr const char* kAppCommands[] = {"pick_ad_image",      "show_native_notification", "reset_site_permissions",
                                        "open_lumoria_home",  "updater_get_status",       "updater_check",
                                        "updater_download",   "updater_install_relaunch"};

// Stands for a plugin: records the commands it knows, and knows only `known`.
class RecordingPlugin final : public shell::Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string> known, std::shared_ptr<Log> log)
      : name_(std::move(name)), known_(std::move(known)), log_(std::move(log)) {}
  std::string_view name() const override { return name_; }
  bool handle(const std::string& command, shell::InvokeCall& call) override {
    if (std::find(known_.begin(), known_.end(), command) == known_.end()) return false;
    {
      std::lock_guard lock(log_->mutex);
      log_->plugin.push_back(name_ + "|" + command);
      log_->grants.emplace_back(call.grants.begin(), call.grants.end());
    }
    call.responder.resolve("null");
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string> known_;
  std::shared_ptr<Log> log_;
};

class Admission : public ::testing::Test {
 protected:
  void SetUp() override { start(lumoria::settings::dev_origins()); }

  // The compiled-in context; its grants built with or without the development origins.
  void start(bool dev_origins) {
    log = std::make_shared<Log>();
    backend = std::make_shared<shell::fake::FakeBackend>();
    shell::AppContext ctx = lumoria::context_thread_main(shell::AppContext{}, lumoria::settings::asset_table());
    if (dev_origins != lumoria::settings::dev_origins()) {
      auto map = lumoria::load_manifest_map();
      auto grants = lumoria::build_resolved_grants(*map, *shell::Url::parse(lumoria::settings::site_origin()), dev_origins);
      ASSERT_TRUE(grants) << grants.error();
      ctx.acl = shell::build_permission_table(std::move(*map), std::move(*grants));
    }
    shell::Builder builder;
    builder.add_plugin(std::make_unique<RecordingPlugin>("window", std::vector<std::string>{"title"}, log))
        .add_plugin(std::make_unique<RecordingPlugin>(
            "opener", std::vector<std::string>{"open_url", "open_path"}, log))
        .invoke_handler([log = log](shell::InvokeCall& call) {
          if (std::find(std::begin(kAppCommands), std::end(kAppCommands), call.command) == std::end(kAppCommands))
            return false;
          {
            std::lock_guard lock(log->mutex);
            log->app.push_back(call.command);
            log->grants.emplace_back(call.grants.begin(), call.grants.end());
          }
          call.responder.resolve("null");
          return true;
        });
    auto built = builder.build(std::move(ctx), backend);
    ASSERT_TRUE(built) << built.error();
    app = *built;
    shell::WindowBuilder main;
    main.entry.label = "main";
    ASSERT_TRUE(app.build_window(std::move(main)));

    auto site = shell::Url::parse(lumoria::settings::site_origin());
    ASSERT_TRUE(site);
    host = site->host() + (site->port() ? ":" + std::to_string(*site->port()) : "");
  }

  struct Answer {
    bool answered = false, ok = false;
    std::string text;
  };

  // Sends one call and says what became of it; `reason` is the refusal text.
  Outcome call(const std::string& key, const std::string& window, const std::string& url, std::string* reason,
               const std::string* invoke_key = nullptr, const char* origin = nullptr, Json payload = Json::object()) {
    auto answer = std::make_shared<Answer>();
    std::size_t app_before, plugin_before;
    {
      std::lock_guard lock(log->mutex);
      app_before = log->app.size();
      plugin_before = log->plugin.size();
    }
    shell::PageMessage m;
    m.command = key;
    m.invoke_key = invoke_key ? *invoke_key : app.invoke_key();
    m.page_url = url;
    // By default the document's origin is its URL's, as the engine writes it.
    m.document_origin = origin ? origin : own_origin(url);
    m.webview = shell::WebviewInfo{"main", window, document};
    m.payload = std::move(payload);
    m.responder = shell::Responder([answer](bool ok, std::string text) {
      answer->answered = true;
      answer->ok = ok;
      answer->text = std::move(text);
    });
    app.handle_page_message(std::move(m));
    std::lock_guard lock(log->mutex);
    if (log->app.size() > app_before) return Outcome::App;
    if (log->plugin.size() > plugin_before) return Outcome::Plugin;
    if (!answer->answered) return Outcome::NoAnswer;
    if (answer->ok) return Outcome::CoreModule;
    auto text = Json::parse(answer->text, nullptr, false);
    *reason = text.is_string() ? text.get<std::string>() : answer->text;
    if (reason->find(" not allowed by ACL") != std::string::npos) return Outcome::NotAllowed;
    if (reason->find(" not found") != std::string::npos) return Outcome::NotFound;
    return Outcome::NoAnswer;
  }

  // Sends a call as a backend does, its arguments unread in the message: the answer, and
  // whether the application's handler got it.
  struct FrameAnswer {
    bool handled = false;
    Answer answer;
  };
  FrameAnswer frame_call(const std::string& key, const std::string& url, std::string_view json,
                         std::optional<std::span<const std::uint8_t>> bytes = std::nullopt) {
    auto answer = std::make_shared<Answer>();
    std::size_t before;
    {
      std::lock_guard lock(log->mutex);
      before = log->app.size();
    }
    shell::FrameCall c;
    c.window_label = "main";
    c.command = key;
    c.json = json;
    c.bytes = bytes;
    c.invoke_key = app.invoke_key();
    c.page_url = url;
    c.document_origin = own_origin(url);
    c.reply = [answer](bool ok, std::string text) {
      answer->answered = true;
      answer->ok = ok;
      auto value = Json::parse(text, nullptr, false);
      answer->text = value.is_string() ? value.get<std::string>() : text;
    };
    backend->adopt_current_thread();
    shell::handle_frame_call(app, std::move(c));
    backend->drain();
    std::lock_guard lock(log->mutex);
    return FrameAnswer{log->app.size() > before, *answer};
  }

  std::shared_ptr<Log> log;
  std::shared_ptr<shell::fake::FakeBackend> backend;
  shell::AppHandle app;
  std::string host;
  shell::DocumentRef document;  // the calling document, as the engine named it
};

const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::App: return "app handler";
    case Outcome::Plugin: return "plugin";
    case Outcome::CoreModule: return "core module";
    case Outcome::NotAllowed: return "not allowed";
    case Outcome::NotFound: return "not found";
    case Outcome::NoAnswer: return "no answer";
  }
  return "?";
}

TEST_F(Admission, TableOfCalls) {
  const std::string local = "lumoria-shell://localhost/index.html";
  const std::string service = "https://" + host + "/fr/rooms";
  struct Case {
    std::string key, window, url;
    Outcome expected;
    std::string text;  // the placeholder of a refusal
  };
  const std::string title = "plugin:window|title";
  const std::vector<Case> cases = {
      // The service, its www. host and every sub-domain, over https only.
      {title, "main", service, Outcome::Plugin, ""},
      {title, "main", "https://" + host, Outcome::Plugin, ""},
      {title, "main", "https://" + host + "/a/b?c=d#e", Outcome::Plugin, ""},
      {title, "main", "https://www." + host + "/x", Outcome::Plugin, ""},
      {title, "main", "https://a." + host + "/", Outcome::Plugin, ""},
      {title, "main", "https://a.b." + host + "/", Outcome::Plugin, ""},
      {title, "main", "http://" + host + "/", Outcome::NotAllowed, title},
      {title, "main", "http://www." + host + "/", Outcome::NotAllowed, title},
      {title, "main", "https://" + host + ":8443/", Outcome::NotAllowed, title},
      {title, "main", "https://evil.example/", Outcome::NotAllowed, title},
      {title, "main", "https://evil" + host + "/", Outcome::NotAllowed, title},
      {title, "main", "https://" + host + ".evil.example/", Outcome::NotAllowed, title},
      {title, "main", "https://" + host + "@evil.example/", Outcome::NotAllowed, title},
      // The local start page.
      {title, "main", local, Outcome::Plugin, ""},
      {title, "main", "lumoria-shell://localhost/", Outcome::Plugin, ""},
      // Callers without an origin of ours.
      {title, "main", "about:blank", Outcome::NotAllowed, title},
      {title, "main", "data:text/html,<p>x", Outcome::NotAllowed, title},
      {title, "main", "not a url", Outcome::NotAllowed, title},
      {title, "main", "", Outcome::NotAllowed, title},
      // Another window: no grant applies, whatever the page.
      {title, "other", service, Outcome::NotAllowed, title},
      {title, "other", local, Outcome::NotAllowed, title},
      // Commands outside the default sets.
      {"plugin:window|set_title", "main", service, Outcome::NotAllowed, "plugin:window|set_title"},
      {"plugin:window|set_title", "main", local, Outcome::NotAllowed, "plugin:window|set_title"},
      {"plugin:opener|open_path", "main", service, Outcome::NotAllowed, "plugin:opener|open_path"},
      {"plugin:opener|open_path", "main", local, Outcome::NotAllowed, "plugin:opener|open_path"},
      {"plugin:opener|open_url", "main", service, Outcome::Plugin, ""},
      // Unknown plugin keys are refused before any plugin is asked.
      {"plugin:window|no_such", "main", service, Outcome::NotAllowed, "plugin:window|no_such"},
      {"plugin:window|no_such", "main", local, Outcome::NotAllowed, "plugin:window|no_such"},
      {"plugin:nosuch|title", "main", local, Outcome::NotAllowed, "plugin:nosuch|title"},
      {"plugin:window", "main", local, Outcome::NotAllowed, "plugin:window"},
      {"plugin:window|title|x", "main", local, Outcome::NotAllowed, "plugin:window|title|x"},
      // Granted, but nobody handles it: the placeholder is the command name.
      {"plugin:window|scale_factor", "main", service, Outcome::NotFound, "scale_factor"},
      {"plugin:path|resolve", "main", local, Outcome::NotFound, "resolve"},
      // A core module of the shell.
      {"plugin:webview|clear_all_browsing_data", "main", service, Outcome::CoreModule, ""},
      // Application commands: local pages skip the lookup, others need a grant.
      {"pick_ad_image", "main", local, Outcome::App, ""},
      {"pick_ad_image", "other", local, Outcome::App, ""},
      {"pick_ad_image", "main", service, Outcome::App, ""},
      {"pick_ad_image", "main", "https://evil.example/", Outcome::NotAllowed, "pick_ad_image"},
      {"pick_ad_image", "other", service, Outcome::NotAllowed, "pick_ad_image"},
      {"pick_ad_image", "main", "about:blank", Outcome::NotAllowed, "pick_ad_image"},
      {"no_such_command", "main", local, Outcome::NotFound, "no_such_command"},
      {"no_such_command", "main", service, Outcome::NotAllowed, "no_such_command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " from window " + c.window + " at " + c.url);
    std::string reason;
    Outcome got = call(c.key, c.window, c.url, &reason);
    EXPECT_EQ(name_of(got), std::string(name_of(c.expected)));
    if (c.expected == Outcome::NotAllowed) {
      EXPECT_EQ(reason, "Command " + c.text + " not allowed by ACL");
    }
    if (c.expected == Outcome::NotFound) {
      EXPECT_EQ(reason, "Command " + c.text + " not found");
    }
  }
  EXPECT_EQ(backend->window("main")->requests(), std::vector<std::string>{"clear"});
}

TEST_F(Admission, TheDevelopmentServerOnlyInADevelopmentBuild) {
  // Whoever holds port 3000 of the machine: every spelling that parses to it.
  const std::vector<std::string> dev_pages = {"http://localhost:3000/", "http://localhost:3000/deep/path?q#h",
                                              "http://127.0.0.1:3000/x", "http://LOCALHOST:3000/",
                                              "http://127.1:3000/", "http://0x7f000001:3000/"};
  const std::vector<std::string> never = {"http://localhost:3001/", "http://127.0.0.1:3001/",
                                          "https://localhost:3000/", "http://localhost/", "http://[::1]:3000/",
                                          "http://localhost.:3000/"};
  const std::string title = "plugin:window|title";
  for (bool dev : {false, true}) {
    start(dev);
    SCOPED_TRACE(dev ? "development build" : "shipped build");
    for (const std::string& url : dev_pages) {
      SCOPED_TRACE(url);
      std::string reason;
      EXPECT_EQ(name_of(call(title, "main", url, &reason)), std::string(name_of(dev ? Outcome::Plugin : Outcome::NotAllowed)));
      EXPECT_EQ(name_of(call("updater_install_relaunch", "main", url, &reason)),
                std::string(name_of(dev ? Outcome::App : Outcome::NotAllowed)));
    }
    for (const std::string& url : never) {
      SCOPED_TRACE(url);
      std::string reason;
      EXPECT_EQ(call(title, "main", url, &reason), Outcome::NotAllowed);
      EXPECT_EQ(reason, "Command " + title + " not allowed by ACL");
    }
  }
}

TEST_F(Admission, ADocumentWithAnOpaqueOriginMatchesNoGrant) {
  // A sandboxed frame keeps its URL but has no origin of ours: refused like a foreign page,
  // the local start page's application commands included.
  for (const std::string& url : {"https://" + host + "/fr/rooms", std::string("lumoria-shell://localhost/index.html")}) {
    SCOPED_TRACE(url);
    for (const std::string& key : {std::string("plugin:window|title"), std::string("pick_ad_image")}) {
      std::string reason;
      EXPECT_EQ(call(key, "main", url, &reason, nullptr, /*origin=*/"null"), Outcome::NotAllowed);
      EXPECT_EQ(reason, "Command " + key + " not allowed by ACL");
      EXPECT_NE(call(key, "main", url, &reason, nullptr, /*origin=*/nullptr), Outcome::NotAllowed);
    }
  }
}

TEST_F(Admission, ACallIsJudgedByItsDocumentsOwnOriginNotByItsFramesNextAddress) {
  // A foreign document whose frame is on its way to the service (a pending navigation, a
  // load abandoned by window.stop() or a 204) still calls with its own URL and origin; a
  // URL that is not of its document's origin matches no grant.
  const std::string title = "plugin:window|title";
  const std::string service = "https://" + host + "/fr/rooms";
  const std::string service_origin = own_origin(service);
  struct Case {
    std::string url, origin;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {service, service_origin, Outcome::Plugin},
      {"https://" + host + ":443/fr/rooms?x#y", service_origin, Outcome::Plugin},
      {service, "https://evil.example", Outcome::NotAllowed},
      {"https://evil.example/", service_origin, Outcome::NotAllowed},
      {service, "http://" + host, Outcome::NotAllowed},
      {service, "https://" + host + ":8443", Outcome::NotAllowed},
      {"about:blank", service_origin, Outcome::NotAllowed},
      {"about:srcdoc", service_origin, Outcome::NotAllowed},
      {"blob:" + service_origin + "/0b6c", service_origin, Outcome::NotAllowed},
      {"data:text/html,x", service_origin, Outcome::NotAllowed},
      {service, "", Outcome::NotAllowed},
      {"lumoria-shell://localhost/index.html", "lumoria-shell://localhost", Outcome::Plugin},
      {"lumoria-shell://localhost/index.html", service_origin, Outcome::NotAllowed},
      {"lumoria-shell://localhost/index.html", "lumoria-shell://localhost:1", Outcome::NotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " from a document of " + c.origin);
    std::string reason;
    EXPECT_EQ(name_of(call(title, "main", c.url, &reason, nullptr, c.origin.c_str())), std::string(name_of(c.expected)));
    if (c.expected == Outcome::NotAllowed) {
      EXPECT_EQ(reason, "Command " + title + " not allowed by ACL");
    }
  }
}

TEST_F(Admission, EachCallIsJudgedByItsOwnPageWhateverCameBefore) {
  // The gate remembers decisions per window and page: a new page, an opaque document
  // or another window must never be answered from the last one's memory.
  const std::string title = "plugin:window|title";
  const std::string service = "https://" + host + "/fr/rooms";
  struct Step {
    std::string window, url;
    const char* origin;  // the document's, when it is not the URL's own
    Outcome expected;
  };
  const std::vector<Step> steps = {
      {"main", service, nullptr, Outcome::Plugin},
      {"main", service, nullptr, Outcome::Plugin},
      {"main", "https://evil.example/", nullptr, Outcome::NotAllowed},
      {"main", service, nullptr, Outcome::Plugin},
      {"main", service, "null", Outcome::NotAllowed},
      {"main", service, nullptr, Outcome::Plugin},
      {"other", service, nullptr, Outcome::NotAllowed},
      {"main", service + "#pushed", nullptr, Outcome::Plugin},
      {"main", "https://" + host + ".evil.example/", nullptr, Outcome::NotAllowed},
      {"main", "lumoria-shell://localhost/index.html", nullptr, Outcome::Plugin},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + st.window + " at " + st.url);
    std::string reason;
    EXPECT_EQ(name_of(call(title, st.window, st.url, &reason, nullptr, st.origin)), std::string(name_of(st.expected)));
  }
}

TEST_F(Admission, ADocumentsListenersAreBounded) {
  // Each emit walks every listener: a page that listens without end is told no. The
  // bound is each document's: a frame's document has its own.
  std::string reason;
  const std::string page = "https://" + host + "/fr/rooms";
  const shell::DocumentRef top{1, 10}, frame{2, 20};
  auto listen = [&](const shell::DocumentRef& in, std::uint64_t handler) {
    document = in;
    return call("plugin:event|listen", "main", page, &reason, nullptr, nullptr, Json{{"event", "e"}, {"handler", handler}});
  };
  for (const shell::DocumentRef& in : {top, frame}) {
    SCOPED_TRACE("document " + std::to_string(in.document));
    for (std::uint64_t h = 1; h <= 1024; ++h) ASSERT_EQ(listen(in, h), Outcome::CoreModule) << h;
    reason.clear();
    EXPECT_EQ(listen(in, 1025), Outcome::NoAnswer);
    EXPECT_EQ(reason, "too many listeners: a page may have 1024 at most");
    EXPECT_EQ(listen(in, 7), Outcome::CoreModule) << "listening again with a handler it has adds none";
  }
  ASSERT_TRUE(app.emit_event("e", std::string("1")));
  EXPECT_EQ(page_events_test::delivered(*backend).size(), 2048u);

  shell::frame_document_ended(app, "main", frame);
  EXPECT_EQ(listen(frame, 1025), Outcome::CoreModule) << "a frame's ended document frees its share";
  EXPECT_EQ(listen(top, 1025), Outcome::NoAnswer) << "and leaves the main frame's document its own";
  shell::window_document_committed(app, "main");
  EXPECT_EQ(listen(top, 1025), Outcome::CoreModule) << "the next document starts with none";

  // A window's frames together are bounded too: a page cannot multiply its listeners by
  // making frames.
  shell::window_document_committed(app, "main");
  for (std::uint64_t f = 1; f <= 4; ++f)
    for (std::uint64_t h = 1; h <= 1024; ++h)
      ASSERT_EQ(listen(shell::DocumentRef{f, 100 + f}, h), Outcome::CoreModule) << f << " " << h;
  reason.clear();
  EXPECT_EQ(listen(shell::DocumentRef{5, 105}, 1), Outcome::NoAnswer);
  EXPECT_EQ(reason, "too many listeners: a window's pages may have 4096 at most");
  EXPECT_EQ(listen(shell::DocumentRef{1, 101}, 7), Outcome::CoreModule) << "listening again adds none";
}

TEST_F(Admission, EachListenerHearsItsEventsInTheDocumentThatListened) {
  // The main frame's document and a frame's, with the same callback numbers (each
  // document picks its own): every listener hears every event, in order, in its own
  // document alone, a document's run cut into scripts of its own.
  std::string reason;
  const std::string page = "https://" + host + "/fr/rooms";
  const shell::DocumentRef top{1, 10}, frame{2, 20}, other_frame{3, 30};
  struct Listener {
    shell::DocumentRef in;
    std::uint64_t handler;
    const char* event;
  };
  const Listener listeners[] = {{top, 7, "e"}, {frame, 7, "e"}, {frame, 8, "e"}, {other_frame, 7, "other"}};
  for (const Listener& l : listeners) {
    document = l.in;
    ASSERT_EQ(call("plugin:event|listen", "main", page, &reason, nullptr, nullptr,
                   Json{{"event", l.event}, {"handler", l.handler}}),
              Outcome::CoreModule);
  }
  // More than one script's worth (a script carries 256 events at most), sent from off the
  // loop so that they go out as one run.
  const int count = 300;
  std::thread([&] {
    for (int n = 0; n < count; ++n) ASSERT_TRUE(app.emit_event("e", Json{{"n", n}}));
  }).join();
  auto got = page_events_test::delivered(*backend);

  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<int>> heard;  // (document, handler) to n
  for (const auto& d : got) heard[{d.document.document, d.handler_id}].push_back(shell::parse_json(d.event.payload)->at("n"));
  std::vector<int> all(count);
  for (int n = 0; n < count; ++n) all[n] = n;
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(heard, (std::map<Key, std::vector<int>>{{{10, 7}, all}, {{20, 7}, all}, {{20, 8}, all}}));
  for (const auto& d : got) EXPECT_EQ(d.document.frame, d.document.document / 10) << "a document in its own frame";
  // A script is one document's: 300 events for the main frame's, 600 for the frame's.
  std::map<std::uint64_t, int> per_document;
  for (const auto& script : backend->window("main")->bridge_scripts()) ++per_document[script.document.document];
  EXPECT_EQ(per_document, (std::map<std::uint64_t, int>{{10, 2}, {20, 3}}));

  // A frame's unlisten is its own document's: the main frame's listener 7 stays.
  document = frame;
  ASSERT_EQ(call("plugin:event|unlisten", "main", page, &reason, nullptr, nullptr, Json{{"event", "e"}, {"eventId", 7u}}),
            Outcome::CoreModule);
  ASSERT_TRUE(app.emit_event("e", Json{{"n", -1}}));
  got = page_events_test::delivered(*backend);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> last;
  for (const auto& d : got)
    if (d.event.payload == R"({"n":-1})") last.emplace_back(d.document.document, d.handler_id);
  EXPECT_EQ(last, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 7}, {20, 8}}));
}

TEST_F(Admission, AFramesNextDocumentHearsNothingOfTheLastOnesListeners) {
  // A frame that navigates, or is taken out, ends its document's listeners; the main
  // frame's new document ends those of every frame of the page before it.
  std::string reason;
  const std::string page = "https://" + host + "/fr/rooms";
  const shell::DocumentRef top{1, 10}, frame{2, 20}, next{2, 21};
  auto listen = [&](const shell::DocumentRef& in, std::uint64_t handler) {
    document = in;
    ASSERT_EQ(call("plugin:event|listen", "main", page, &reason, nullptr, nullptr, Json{{"event", "e"}, {"handler", handler}}),
              Outcome::CoreModule);
  };
  auto heard = [&](int n) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& d : page_events_test::delivered(*backend))
      if (d.event.payload == "{\"n\":" + std::to_string(n) + "}") out.emplace_back(d.document.document, d.handler_id);
    return out;
  };
  using Heard = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  listen(top, 1);
  listen(frame, 2);
  shell::frame_document_ended(app, "main", frame);
  listen(next, 3);
  ASSERT_TRUE(app.emit_event("e", Json{{"n", 1}}));
  EXPECT_EQ(heard(1), (Heard{{10, 1}, {21, 3}})) << "the frame's last document hears nothing, the others go on";

  shell::frame_document_ended(app, "other", next);
  ASSERT_TRUE(app.emit_event("e", Json{{"n", 2}}));
  EXPECT_EQ(heard(2), (Heard{{10, 1}, {21, 3}})) << "another window's document ends nothing here";

  shell::window_document_committed(app, "main");
  ASSERT_TRUE(app.emit_event("e", Json{{"n", 3}}));
  EXPECT_EQ(heard(3), Heard{}) << "the main frame's new document: no listener of the last page is left";
}

// Work that a worker posts to the loop keeps its place behind what the worker sent after
// it: what that work answers or emits on the loop goes behind the rest of its batch.
TEST_F(Admission, WhatPostedWorkSendsKeepsItsPlaceBehindWhatWasQueuedAfterIt) {
  backend->adopt_current_thread();
  std::string reason;
  const std::string page = "https://" + host + "/fr/rooms";
  ASSERT_EQ(call("plugin:event|listen", "main", page, &reason, nullptr, nullptr, Json{{"event", "e"}, {"handler", 7u}}),
            Outcome::CoreModule);
  page_events_test::delivered(*backend);
  auto payloads = [&] {
    std::vector<std::string> out;
    for (auto& d : page_events_test::delivered(*backend)) out.push_back(d.event.payload);
    return out;
  };

  // Posted work that emits: "first" was queued before it emitted "second".
  std::thread([app = app] {
    app.post_main([app] { (void)app.emit_event("e", std::string(R"("second")")); });
    (void)app.emit_event("e", std::string(R"("first")"));
  }).join();
  EXPECT_EQ(payloads(), (std::vector<std::string>{R"("first")", R"("second")"}));

  // Posted work that answers a page call: the event queued after the work reaches the page
  // before the answer does.
  auto heard_third = [&] {
    for (const auto& window : backend->windows())
      for (const auto& run : window->bridge_scripts())
        if (run.script.find("third") != std::string::npos) return true;
    return false;
  };
  shell::FrameCall frame;
  frame.window_label = "main";
  frame.command = "plugin:event|listen";
  frame.json = R"({"event":"e","handler":8})";
  frame.invoke_key = app.invoke_key();
  frame.page_url = page;
  frame.document_origin = "https://" + host;
  std::optional<bool> event_first;
  frame.reply = [&](bool, std::string) { event_first = heard_third(); };
  std::thread([&, app = app] {
    app.post_main([&, app] { shell::handle_frame_call(app, std::move(frame)); });
    (void)app.emit_event("e", std::string(R"("third")"));
  }).join();
  backend->drain();
  ASSERT_TRUE(event_first.has_value());
  EXPECT_TRUE(*event_first) << "the answer overtook the event queued before it";
}

TEST_F(Admission, PageListenersEndWithTheirDocument) {
  std::string reason;
  const std::string page = "https://" + host + "/fr/rooms";
  ASSERT_EQ(call("plugin:event|listen", "main", page, &reason, nullptr, nullptr, Json{{"event", "e"}, {"handler", 7u}}),
            Outcome::CoreModule);
  ASSERT_TRUE(app.emit_event("e", std::string(R"({"n":1})")));
  ASSERT_EQ(page_events_test::delivered(*backend).size(), 1u);
  EXPECT_EQ(page_events_test::delivered(*backend)[0].handler_id, 7u);
  EXPECT_EQ(page_events_test::delivered(*backend)[0].event.payload, R"({"n":1})");

  shell::window_document_committed(app, "main");
  ASSERT_TRUE(app.emit_event("e", std::string(R"({"n":2})")));
  EXPECT_EQ(page_events_test::delivered(*backend).size(), 1u) << "the next document hears nothing of the last one's listeners";

  ASSERT_EQ(call("plugin:event|listen", "main", page, &reason, nullptr, nullptr, Json{{"event", "e"}, {"handler", 8u}}),
            Outcome::CoreModule);
  shell::window_document_committed(app, "other");
  ASSERT_TRUE(app.emit_event("e", std::string(R"({"n":3})")));
  ASSERT_EQ(page_events_test::delivered(*backend).size(), 2u) << "another window's new document ends nothing here";
  EXPECT_EQ(page_events_test::delivered(*backend)[1].handler_id, 8u);
}

TEST_F(Admission, AWrongInvokeKeyGetsNoAnswer) {
  std::string reason;
  const std::string forged = "0123456789abcdef0123456789abcdef";
  ASSERT_NE(forged, app.invoke_key());
  EXPECT_EQ(call("plugin:window|title", "main", "https://" + host + "/", &reason, &forged), Outcome::NoAnswer);
  EXPECT_EQ(call("pick_ad_image", "main", "lumoria-shell://localhost/index.html", &reason, &forged),
            Outcome::NoAnswer);
  const std::string empty;
  EXPECT_EQ(call("no_such_command", "main", "lumoria-shell://localhost/", &reason, &empty), Outcome::NoAnswer);
}

TEST_F(Admission, TheHandlerGetsTheGrantsThatAdmittedTheCall) {
  std::string reason;
  ASSERT_EQ(call("plugin:window|title", "main", "https://www." + host + "/", &reason), Outcome::Plugin);
  ASSERT_EQ(call("plugin:window|title", "main", "lumoria-shell://localhost/index.html", &reason), Outcome::Plugin);
  ASSERT_EQ(call("pick_ad_image", "main", "lumoria-shell://localhost/index.html", &reason), Outcome::App);
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->grants.size(), 3u);
  ASSERT_EQ(log->grants[0].size(), 2u);  // the www. grant and the sub-domain grant, in list order
  EXPECT_EQ(log->grants[0][0]->context.remote->source(), "https://www." + host);
  EXPECT_EQ(log->grants[0][1]->context.remote->source(), "https://*." + host);
  ASSERT_EQ(log->grants[1].size(), 1u);
  EXPECT_TRUE(log->grants[1][0]->context.is_local());
  ASSERT_EQ(log->grants[2].size(), 1u);  // looked up all the same, though not needed
  EXPECT_TRUE(log->grants[2][0]->context.is_local());
}

TEST_F(Admission, ACallIsJudgedBeforeItsArgumentsAreReadThenBoundedThenRead) {
  // The gate decides on the name and the caller alone: a refused call is answered the
  // same whatever its arguments, never with what reading them would have said.
  const std::string service = "https://" + host + "/fr/rooms";
  const std::string foreign = "https://evil.example/frame";
  const std::string key = "show_native_notification";
  const std::string room_text(shell::kMaxCallBytes - key.size(), 'x');  // fills the call exactly
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A JSON string of `n` bytes with its quotes.
  auto text_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  const std::string at_bound = text_of(room_text.size()), past_bound = text_of(room_text.size() + 1);
  const std::vector<std::uint8_t> bytes_at(room_text.size()), bytes_past(room_text.size() + 1);
  const std::string refused = "Command " + key + " not allowed by ACL";
  struct Case {
    std::string what, url;
    std::string_view json;
    std::optional<std::span<const std::uint8_t>> bytes;
    bool handled;
    std::string text;  // the rejection; its start for a fault of the arguments
  };
  const std::vector<Case> cases = {
      {"foreign, not JSON", foreign, "{", std::nullopt, false, refused},
      {"foreign, nested too deep", foreign, deep, std::nullopt, false, refused},
      {"foreign, text past the bound", foreign, past_bound, std::nullopt, false, refused},
      {"foreign, bytes past the bound", foreign, "", bytes_past, false, refused},
      {"service, not JSON", service, "{", std::nullopt, false, "invalid args `payload` for command `" + key + "`: "},
      {"service, nested too deep", service, deep, std::nullopt, false, "invalid args `payload` for command `" + key + "`: "},
      {"service, text at the bound", service, at_bound, std::nullopt, true, ""},
      {"service, text past the bound", service, past_bound, std::nullopt, false, shell::kCallTooLarge},
      {"service, bytes at the bound", service, "", bytes_at, true, ""},
      {"service, bytes past the bound", service, "", bytes_past, false, shell::kCallTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameAnswer got = frame_call(key, c.url, c.json, c.bytes);
    EXPECT_EQ(got.handled, c.handled);
    if (c.handled) continue;
    ASSERT_TRUE(got.answer.answered);
    EXPECT_FALSE(got.answer.ok);
    EXPECT_EQ(got.answer.text.substr(0, c.text.size()), c.text);
    if (c.text == refused || c.text == shell::kCallTooLarge) {
      EXPECT_EQ(got.answer.text, c.text);
    }
  }
#ifndef _WIN32
  // Arguments in memory that cannot be read: a refused call, and one past the bound, are
  // answered without a byte of them read or copied.
  const std::size_t size = std::size_t{64} << 20;
  void* unreadable = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  const std::string_view text(static_cast<const char*>(unreadable), size);
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(unreadable), size);
  EXPECT_EQ(frame_call(key, foreign, text).answer.text, refused);
  EXPECT_EQ(frame_call(key, foreign, "", bytes).answer.text, refused);
  EXPECT_EQ(frame_call(key, service, text).answer.text, shell::kCallTooLarge);
  EXPECT_EQ(frame_call(key, service, "", bytes).answer.text, shell::kCallTooLarge);
  munmap(unreadable, size);
#endif
}

TEST_F(Admission, ANamePastItsBoundIsRefusedQuotingItsStartFromEveryPage) {
  const std::string service = "https://" + host + "/fr/rooms";
  const std::string local = "lumoria-shell://localhost/index.html";
  const std::string granted = "plugin:window|title";
  const std::string e_acute = "\xC3\xA9";
  std::string accented = "a";
  for (int i = 0; i < 200; ++i) accented += e_acute;  // byte 64 is inside a character
  std::string accented_prefix = "a";
  for (int i = 0; i < 31; ++i) accented_prefix += e_acute;
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string what, key, quoted;
  };
  const std::vector<Case> cases = {
      {"at the bound: the whole name", std::string(shell::kMaxCommandName, 'n'), std::string(shell::kMaxCommandName, 'n')},
      {"one past", std::string(shell::kMaxCommandName + 1, 'n'), std::string(shell::kRefusalNamePrefix, 'n') + ellipsis},
      {"a granted key with more after it", granted + std::string(shell::kMaxCommandName, 'x'),
       granted + std::string(shell::kRefusalNamePrefix - granted.size(), 'x') + ellipsis},
      {"cut before a character it would split", accented, accented_prefix + ellipsis},
      {"16 MiB", std::string(std::size_t{16} << 20, 'm'), std::string(shell::kRefusalNamePrefix, 'm') + ellipsis},
  };
  for (const Case& c : cases) {
    for (const std::string& url : {service, local, std::string("https://evil.example/")}) {
      SCOPED_TRACE(c.what + " from " + url);
      std::string reason;
      // At the bound, from the local page, an unknown application command reaches the router.
      const bool at_bound = c.key.size() <= shell::kMaxCommandName;
      EXPECT_EQ(name_of(call(c.key, "main", url, &reason)),
                std::string(name_of(at_bound && url == local ? Outcome::NotFound : Outcome::NotAllowed)));
      if (!(at_bound && url == local)) {
        EXPECT_EQ(reason, "Command " + c.quoted + " not allowed by ACL");
      }
    }
  }
  // The service page's own calls are as before.
  std::string reason;
  EXPECT_EQ(call(granted, "main", service, &reason), Outcome::Plugin);
  EXPECT_EQ(call("pick_ad_image", "main", service, &reason), Outcome::App);
}

TEST(GateMemory, KeepsOnlyNamesWithinTheBound) {
  const shell::AppContext ctx = lumoria::context_thread_main(shell::AppContext{}, lumoria::settings::asset_table());
  shell::GateMemo memo;
  const std::string page = "https://evil.example/frame", origin = "https://evil.example";
  // A foreign frame that never stops calling: past the bound nothing is kept; within it,
  // at most the memo's keys, each with its refusal.
  for (int i = 0; i < 1000; ++i) {
    const std::string key = std::to_string(i) + std::string(std::size_t{16} << 10, 'k');
    auto a = memo.admit(ctx.acl, shell::GateCall{key, page, origin, "main", "main"});
    ASSERT_EQ(a->route, shell::Admission::Route::Refused);
    ASSERT_LE(a->refusal.size(), 100u);
  }
  EXPECT_EQ(memo.kept_text_bytes(), 0u);
  for (int i = 0; i < 1000; ++i) {
    std::string key = std::to_string(i);
    key.resize(shell::kMaxCommandName, 'k');
    memo.admit(ctx.acl, shell::GateCall{key, page, origin, "main", "main"});
  }
  const std::size_t per_key = shell::kMaxCommandName + shell::refusal_text(std::string(shell::kMaxCommandName, 'k')).size();
  EXPECT_GT(memo.kept_text_bytes(), 0u);
  EXPECT_LE(memo.kept_text_bytes(), 256 * per_key);
}

TEST(LocalPage, OnlyTheShellsOwnOrigin) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"lumoria-shell://localhost/index.html", true},
      {"lumoria-shell://localhost/", true},
      {"lumoria-shell://lumoria-shell.localhost/index.html", true},
      {"lumoria-shell://other.localhost/", false},
      {"lumoria-shell://example.com/", false},
      {"http://localhost/index.html", false},
      {"https://localhost/", false},
      {"lumoria://localhost/", false},
      {"about:blank", false},
  };
  for (const Case& c : cases) {
    auto url = shell::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(shell::is_local_page(*url), c.local) << c.url;
  }
}

}  // namespace
