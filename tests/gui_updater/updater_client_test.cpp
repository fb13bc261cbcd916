// The in-app updater in the real client, built with a test update key, its loopback
// update server (UPDATE_PORT) and the loopback service of tests/gui: the start-up check,
// then the whole road from check to the restart into the new version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "gui_support.hpp"
#include "lumoria/version.hpp"
#include "update_server.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Lumoria";
const std::string kUpdaterUserAgent = "lumoria-updater/" + std::string(lumoria::kVersion);
constexpr const char* kPackagePath = "/packages/lumoria-0.2.0";
constexpr const char* kNotes = "Faster rooms.\nFixes \"sign-in\".";

std::string machine() {
  utsname u{};
  ::uname(&u);
  return u.machine;
}

std::string check_path() { return "/desktop/linux/" + machine() + "/" + std::string(lumoria::kVersion); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  if (std::size_t rest = in.size() - i) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The key=value lines the new version writes when it starts.
std::map<std::string, std::string> read_record(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  return out;
}

bool wait_file(const fs::path& path, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What every service page of these tests shares: the updater's events as the page hears
// them through the shell's event module, and a way to wait for one.
constexpr const char* kEventScript = R"(
var B = window.__LUMORIA_BRIDGE__, D = window.__LUMORIA_DESKTOP__;
var events = [], waiters = [];
function heard(m) {
  events.push(m.payload);
  waiters = waiters.filter(function (w) { return !w(); });
}
function listen() {
  return B.invoke("plugin:event|listen", {event: "lumoria-desktop-update", handler: B.transformCallback(heard)});
}
// Resolves true once an event from index `from` on has the phase, false after `ms`.
function phaseSeen(phase, from, ms) {
  return new Promise(function (resolve) {
    function test() {
      for (var i = from || 0; i < events.length; ++i)
        if (events[i] && events[i].phase === phase) { resolve(true); return true; }
      return false;
    }
    if (test()) return;
    waiters.push(test);
    setTimeout(function () { resolve(false); }, ms || 30000);
  });
}
// Resolves true once the updater is in the phase, heard as an event or, for a page that
// began to listen after the start-up check (a slow machine), read from its status.
function phaseReached(phase, ms) {
  var end = Date.now() + (ms || 30000);
  return new Promise(function (resolve) {
    (function poll() {
      for (var i = 0; i < events.length; ++i)
        if (events[i] && events[i].phase === phase) { resolve(true); return; }
      D.updaterGetStatus().then(function (s) { return s && s.phase === phase; }, function () { return false; })
        .then(function (yes) {
          if (yes) resolve(true);
          else if (Date.now() > end) resolve(false);
          else setTimeout(poll, 100);
        });
    })();
  });
}
)";

std::string service_page(const std::string& script) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Service</title>"
                     "<script src=\"/report.js\"></script><script>") +
         kEventScript + script + "</script></head><body></body></html>";
}

struct Release {
  std::string package;
  std::string signature;  // the .minisig file, Base64-encoded
};

class UpdaterClient : public ::testing::Test {
 protected:
  void SetUp() override {
    updates = std::make_unique<gui_updater::UpdateServer>();
    ASSERT_TRUE(updates->listening())
        << updates->failure()
        << "\n(tests/support/gui-run.sh gives each GUI test its own network where the machine can; where it"
           " cannot, every test on this port must hold the lock lumoria_gui_session)";
    char tmpl[] = "/tmp/lumoria-updater-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The install step replaces the running program file: run a copy of the client.
    fs::create_directories(dir / "app");
    exe = dir / "app" / "lumoria-desktop";
    fs::copy_file(UPDATER_CLIENT_EXE, exe);
    // As in an unpacked tree: the web-process extension in a "webext" folder beside it.
    fs::create_directory_symlink(fs::canonical(fs::path(UPDATER_CLIENT_EXE).parent_path() / "webext"), dir / "app" / "webext");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    record = dir / "new-version-started.txt";
  }
  void TearDown() override {
    client.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The new version signed with the release key, as the release pipeline would.
  Release sign_release(const char* program = UPDATER_NEW_VERSION_EXE) {
    fs::path file = dir / "release" / "lumoria-0.2.0";
    fs::create_directories(file.parent_path());
    fs::copy_file(program, file, fs::copy_options::overwrite_existing);
    std::string cmd = std::string(MINISIGN_EXE) + " -S -s '" + UPDATE_SECRET_KEY + "' -m '" + file.string() +
                      "' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Release{read_file(file), base64(read_file(file.string() + ".minisig"))};
  }

  // The release manifest at the check URL, and the package (as `served`) at its URL.
  // `hold`, when given, keeps the check's answer back until it is ready: the test then
  // knows the page listened before the check could end.
  void serve(const Release& release, std::string served, std::shared_future<void> hold = {}) {
    Json manifest = {{"version", "0.2.0"},
                     {"notes", kNotes},
                     {"pub_date", "2025-05-01T12:00:00Z"},
                     {"platforms",
                      {{"linux-" + machine(),
                        {{"url", gui_updater::UpdateServer::url(kPackagePath)}, {"signature", release.signature}}}}}};
    updates->get("/desktop/.*", [text = manifest.dump(), hold](const httplib::Request&, httplib::Response& res) {
      if (hold.valid()) hold.wait_for(120s);
      res.set_content(text, "application/json");
    });
    updates->get(kPackagePath, [served = std::move(served)](const httplib::Request&, httplib::Response& res) {
      gui_updater::UpdateServer::reply_in_pieces(res, served, 4096);
    });
  }

  void start() {
    started = std::chrono::steady_clock::now();
    client = std::make_unique<gui::Child>(exe.string(), std::vector<std::string>{}, gui::test_name(),
                                          std::vector<std::pair<std::string, std::string>>{
                                              {"LUMORIA_NEW_VERSION_RECORD", record.string()}});
  }
  void close_main() {
    auto w = gui::wait_window(kTitle, 5s);
    ASSERT_TRUE(w) << client->log();
    ASSERT_TRUE(gui::request_close(w->id));
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }

  gui::TestServer service;  // first: it brings the namespace's loopback interface up
  std::unique_ptr<gui_updater::UpdateServer> updates;
  fs::path dir, exe, record;
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<gui::Child> client;
};

Json status(const std::string& phase, Json new_version = nullptr, Json notes = nullptr, Json progress = nullptr,
            Json error = nullptr) {
  return Json{{"enabled", true},       {"phase", phase}, {"currentVersion", std::string(lumoria::kVersion)},
              {"newVersion", new_version}, {"notes", notes}, {"progressPercent", progress}, {"error", error}};
}

// The phase the store had once the page's listener was in: "idle" means the page hears
// every event of the start-up check, whenever the machine let the page load.
const char* kListenAndReport = R"(
    var listened = listen().then(function (id) {
      return D.updaterGetStatus().then(function (s) { report({page: 'listening', id: id, phase: s.phase}); return s.phase; });
    }, function (e) { report({page: 'listening', error: String(e)}); });)";

// The events a page that listened at `phase` must have heard of a check that ends in
// `last`: both when it listened before the check began, else at least the last one.
void expect_heard(const Json& events, const std::string& phase, const Json& checking, const Json& last) {
  SCOPED_TRACE("listened at " + phase + ": " + events.dump());
  if (phase == "idle") {
    EXPECT_EQ(events, Json::array({checking, last}));
  } else {
    EXPECT_TRUE(events == Json::array({checking, last}) || events == Json::array({last}) ||
                (last["phase"] == "error" && events.empty()));
  }
}

TEST_F(UpdaterClient, TheStartUpCheckAsksTheUpdateServerAndThePageHearsBothEvents) {
  std::promise<void> listening_seen;
  serve(sign_release(), "unused", listening_seen.get_future().share());
  service.add_page("/fr/rooms", service_page(std::string(kListenAndReport) + R"(
    phaseSeen('available').then(function () { report({page: 'events', events: events}); });)"));
  start();

  auto listening = service.wait_report("listening", 60s);
  listening_seen.set_value();
  ASSERT_TRUE(listening) << client->log();
  ASSERT_FALSE(listening->contains("error")) << listening->dump();

  auto check = updates->wait_get(check_path(), 60s);
  ASSERT_TRUE(check) << client->log();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(check->at - started);
  // The timer starts in the set-up hook, after the process started.
  EXPECT_GE(after, 3000ms);
  EXPECT_EQ(check->request.header("Accept"), "application/json");
  EXPECT_EQ(check->request.header("User-Agent"), kUpdaterUserAgent);

  auto heard = service.wait_report("events", 60s);
  ASSERT_TRUE(heard) << client->log();
  expect_heard((*heard)["events"], (*listening)["phase"], status("checking"), status("available", "0.2.0", kNotes));

  // One check, and nothing downloaded without the page asking.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(updates->requests().size(), 1u);
  close_main();
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(UpdaterClient, AServiceFrameAndTheMainFrameBothHearTheUpdatesAndAForeignFrameCannotListen) {
  // Each listener hears its events in its own document: the service page, a frame of the
  // service inside it, and a foreign frame that is refused. The check's answer waits until
  // both listen, so both hear at least its end.
  std::promise<void> both_listening;
  serve(sign_release(), "unused", both_listening.get_future().share());
  const std::string listen_and_report_events = R"(
    var name = window === window.top ? 'main' : 'frame';
    listen().then(function (id) {
      var phase = window.top.__LUMORIA_DESKTOP__.updaterGetStatus();
      return phase.then(function (s) { report({page: name + '-listening', id: id, phase: s.phase}); });
    }, function (e) { report({page: name + '-listening', error: String(e)}); });
    phaseSeen('available', 0, 60000).then(function () { report({page: name + '-events', events: events}); });)";
  std::string top = service_page(listen_and_report_events);
  const std::string body = "<body></body>";
  top.replace(top.find(body), body.size(),
              "<body><iframe src=\"/frame.html\"></iframe>"
              "<iframe src=\"http://127.0.0.1:3001/foreign-frame.html\"></iframe></body>");
  service.add_page("/fr/rooms", top);
  service.add_page("/frame.html", service_page(listen_and_report_events));
  service.add_page("/foreign-frame.html", service_page(R"(
    settle(listen(), 30000).then(function (r) { report({page: 'foreign', url: location.href, listen: r}); });)"));
  start();

  std::map<std::string, Json> listening;
  for (const char* name : {"main", "frame"}) {
    auto r = service.wait_report(std::string(name) + "-listening", 60s);
    ASSERT_TRUE(r) << name << "\n" << client->log();
    ASSERT_FALSE(r->contains("error")) << name << ": " << r->dump();
    listening[name] = *r;
  }
  both_listening.set_value();
  auto foreign = service.wait_report("foreign", 60s);
  ASSERT_TRUE(foreign) << client->log();
  EXPECT_EQ((*foreign)["url"], "http://127.0.0.1:3001/foreign-frame.html");
  EXPECT_EQ((*foreign)["listen"], (Json{{"state", "rejected"}, {"value", "Command plugin:event|listen not allowed by ACL"}}));
  for (const char* name : {"main", "frame"}) {
    SCOPED_TRACE(name);
    auto heard = service.wait_report(std::string(name) + "-events", 60s);
    ASSERT_TRUE(heard) << client->log();
    expect_heard((*heard)["events"], listening[name]["phase"], status("checking"), status("available", "0.2.0", kNotes));
  }
  close_main();
}

TEST_F(UpdaterClient, CheckDownloadInstallAndRestartIntoTheNewVersion) {
  Release release = sign_release();
  serve(release, release.package);
  service.add_page("/fr/rooms", service_page(R"(
    (async function () {
      var r = {page: 'road'};
      r.listen = await settle(listen());
      // The start-up check first: the page's own check comes after it.
      r.startup = await phaseReached('available');
      r.check = await settle(D.updaterCheck(), 20000);
      r.download = await settle(D.updaterDownload(), 20000);
      r.ready = await phaseSeen('ready', 0, 30000);
      r.status = await settle(D.updaterGetStatus());
      r.events = events;
      await report(r);
      // Resolves only when the install failed: on success the program restarts first.
      report({page: 'install', result: await settle(D.updaterInstallRelaunch(), 20000)});
    })();)"));
  start();

  auto road = service.wait_report("road", 60s);
  ASSERT_TRUE(road) << client->log();
  EXPECT_EQ((*road)["listen"]["state"], "resolved") << road->dump();
  EXPECT_EQ((*road)["startup"], true) << road->dump();
  EXPECT_EQ((*road)["check"], (Json{{"state", "resolved"}, {"value", status("available", "0.2.0", kNotes)}}));
  EXPECT_EQ((*road)["download"], (Json{{"state", "resolved"}, {"value", nullptr}}));
  ASSERT_EQ((*road)["ready"], true) << road->dump();
  EXPECT_EQ((*road)["status"], (Json{{"state", "resolved"}, {"value", status("ready", "0.2.0", kNotes, 100.0)}}));

  // The download's events: downloading with a progress that only grows, through several
  // chunks, to 100, then ready.
  const Json& events = (*road)["events"];
  auto first = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["phase"] == "downloading"; });
  ASSERT_NE(first, events.end()) << events.dump();
  std::vector<Json> download(first, events.end());
  ASSERT_GE(download.size(), 2u) << events.dump();
  EXPECT_EQ(download.back(), status("ready", "0.2.0", kNotes, 100.0)) << events.dump();
  double last = -1;
  int partial = 0;
  for (std::size_t i = 0; i + 1 < download.size(); ++i) {
    const Json& e = download[i];
    EXPECT_EQ(e["phase"], "downloading") << events.dump();
    const Json& p = e["progressPercent"];
    if (p.is_null()) continue;  // the download's first event, before any byte
    ASSERT_TRUE(p.is_number()) << events.dump();
    EXPECT_GE(p.get<double>(), last) << events.dump();
    last = p.get<double>();
    if (last > 0 && last < 100) ++partial;
  }
  EXPECT_EQ(last, 100.0) << events.dump();
  EXPECT_GE(partial, 2) << "the package came in pieces: " << events.dump();

  auto package = updates->wait_get(kPackagePath, 1s);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->request.header("User-Agent"), kUpdaterUserAgent);

  // The install replaced the program file and the process restarted from it as the new version.
  bool restarted = wait_file(record, 30s);
  if (!restarted) {
    auto install = service.wait_report("install", 1s);
    FAIL() << "the new version never started; install: " << (install ? install->dump() : "no answer") << "\n"
           << client->log();
  }
  auto started_as = read_record(record);
  EXPECT_EQ(started_as["version"], "0.2.0");
  EXPECT_EQ(started_as["exe"], exe.string());
  EXPECT_EQ(client->wait_exit(20s), 0) << "the old process is gone and the new version ended well\n" << client->log();
  EXPECT_TRUE(gui::wait_window_count(kTitle, 0, 10s)) << "no window of the old version is left";
  EXPECT_EQ(read_file(exe), release.package);
  // Nothing was left beside the program file (the new file was put in place by a rename)
  // but the old program, kept in case the new one does not start; the web-process
  // extension's folder was there before.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(exe.parent_path())) beside.push_back(entry.path().filename());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".lumoria-desktop.previous", "lumoria-desktop", "webext"}));
  EXPECT_EQ(read_file(exe.parent_path() / ".lumoria-desktop.previous"), read_file(UPDATER_CLIENT_EXE));
  EXPECT_FALSE(service.wait_report("install", 0ms)) << "the install command answered instead of restarting";
}

TEST_F(UpdaterClient, APackageChangedAfterSigningFailsTheSignatureCheckAndIsNotInstalled) {
  Release release = sign_release();
  std::string changed = release.package;
  changed.back() = static_cast<char>(changed.back() ^ 1);
  serve(release, changed);
  service.add_page("/fr/rooms", service_page(R"(
    (async function () {
      var r = {page: 'refused'};
      r.listen = await settle(listen());
      r.startup = await phaseReached('available');
      r.download = await settle(D.updaterDownload(), 20000);
      r.error = await phaseSeen('error', 0, 30000);
      r.status = await settle(D.updaterGetStatus());
      r.install = await settle(D.updaterInstallRelaunch());
      r.events = events;
      report(r);
    })();)"));
  start();

  auto refused = service.wait_report("refused", 60s);
  ASSERT_TRUE(refused) << client->log();
  EXPECT_EQ((*refused)["startup"], true) << refused->dump();
  EXPECT_EQ((*refused)["download"], (Json{{"state", "resolved"}, {"value", nullptr}}));
  ASSERT_EQ((*refused)["error"], true) << refused->dump();
  const Json& st = (*refused)["status"]["value"];
  EXPECT_EQ(st["phase"], "error") << refused->dump();
  ASSERT_TRUE(st["error"].is_string()) << refused->dump();
  EXPECT_NE(st["error"].get<std::string>().find("The signature verification failed"), std::string::npos)
      << refused->dump();
  EXPECT_EQ((*refused)["events"].back(), st) << "the last event is the error status";
  EXPECT_EQ((*refused)["install"], (Json{{"state", "rejected"}, {"value", "update_not_ready"}}));

  close_main();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(read_file(exe), read_file(UPDATER_CLIENT_EXE)) << "the program file is untouched";
}

// A signed program of this machine that cannot start (a shared library it needs is
// missing here) is refused by the install before it replaces anything, and let go: the
// client goes on as it was, and a second install has nothing to install.
TEST_F(UpdaterClient, ASignedPackageThatCannotStartIsNotInstalledAndNotTriedAgain) {
  Release release = sign_release(UPDATER_NO_LIBRARY_EXE);
  serve(release, release.package);
  service.add_page("/fr/rooms", service_page(R"(
    (async function () {
      var r = {page: 'unusable'};
      r.listen = await settle(listen());
      r.startup = await phaseReached('available');
      r.download = await settle(D.updaterDownload(), 20000);
      r.ready = await phaseSeen('ready', 0, 30000);
      r.install = await settle(D.updaterInstallRelaunch(), 30000);
      r.again = await settle(D.updaterInstallRelaunch(), 20000);
      r.status = await settle(D.updaterGetStatus());
      report(r);
    })();)"));
  start();

  auto unusable = service.wait_report("unusable", 90s);
  ASSERT_TRUE(unusable) << client->log();
  ASSERT_EQ((*unusable)["ready"], true) << unusable->dump();
  const Json& install = (*unusable)["install"];
  EXPECT_EQ(install["state"], "rejected") << unusable->dump();
  ASSERT_TRUE(install["value"].is_string()) << unusable->dump();
  const std::string text = install["value"];
  EXPECT_EQ(text.rfind("the new program does not start: --version ended with exit status 127: error while loading "
                       "shared libraries: liblumoria-update-test-absent.so.1",
                       0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with("; the program file is unchanged")) << text;
  EXPECT_EQ((*unusable)["again"], (Json{{"state", "rejected"}, {"value", "no_pending_update"}}));
  // Nothing recorded, no event: the store still shows ready, with nothing to install.
  EXPECT_EQ((*unusable)["status"], (Json{{"state", "resolved"}, {"value", status("ready", "0.2.0", kNotes, 100.0)}}));

  EXPECT_EQ(read_file(exe), read_file(UPDATER_CLIENT_EXE)) << "the program file is untouched";
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(exe.parent_path())) beside.push_back(entry.path().filename());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"lumoria-desktop", "webext"})) << "no temporary file, nothing kept";
  EXPECT_FALSE(fs::exists(record));
  close_main();
}

TEST_F(UpdaterClient, AnUpdateServerWhoseCertificateTheBuildDoesNotTrustIsRefused) {
  // The same server on the same port, under a certificate of another CA: nothing but the
  // system store and the variant's own CA is trusted, so the check fails in the handshake.
  updates.reset();
  const auto& other = lumoria::test::TestCertificates::get();
  updates = std::make_unique<gui_updater::UpdateServer>(other.cert_file, other.key_file);
  ASSERT_TRUE(updates->listening()) << updates->failure();
  serve(sign_release(), "unused");
  service.add_page("/fr/rooms", service_page(std::string(kListenAndReport) + R"(
    (async function () {
      var r = {page: 'untrusted'};
      r.phaseAtListen = await listened;
      // The store says when the check ended; a page that listened before it began also
      // hears the error.
      r.error = await phaseReached('error', 60000);
      if (r.phaseAtListen === 'idle') r.error = await phaseSeen('error', 0, 30000);
      r.status = await settle(D.updaterGetStatus());
      r.events = events;
      report(r);
    })();)"));
  start();

  auto untrusted = service.wait_report("untrusted", 120s);
  ASSERT_TRUE(untrusted) << client->log();
  ASSERT_EQ((*untrusted)["error"], true) << untrusted->dump();
  const Json& st = (*untrusted)["status"]["value"];
  EXPECT_EQ(st["phase"], "error") << untrusted->dump();
  EXPECT_EQ(st["newVersion"], nullptr) << untrusted->dump();
  EXPECT_TRUE(st["error"].is_string() && !st["error"].get<std::string>().empty()) << untrusted->dump();
  ASSERT_TRUE((*untrusted)["events"].is_array()) << untrusted->dump();
  if (!(*untrusted)["events"].empty()) {
    EXPECT_EQ((*untrusted)["events"].back(), st) << "the error event is the status the store holds";
  }
  expect_heard((*untrusted)["events"], (*untrusted)["phaseAtListen"], status("checking"), st);
  EXPECT_TRUE(updates->requests().empty()) << "no request got past the handshake";
  close_main();
}

}  // namespace
